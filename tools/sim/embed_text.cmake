# Writes a C++ source whose DemoScenario() returns the bytes of INPUT, so that the built-in demo
# is always exactly scenarios/demo.scn. Run as: cmake -DINPUT=... -DOUTPUT=... -P embed_text.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes to a line keeps the generated file readable in an editor; CMake's expressions
# have no repeat count, so the pattern spells out all sixteen.
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 sixteen)
string(REGEX REPLACE "(${sixteen})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}"
  "// Generated from scenarios/demo.scn when the tool is built; edit that file, not this one.\n"
  "#include \"tools/sim/demo_scenario.h\"\n\n"
  "namespace sim::tool {\n"
  "namespace {\n\n"
  "constexpr unsigned char kDemoBytes[] = {\n    ${bytes}0x00};\n\n"
  "}  // namespace\n\n"
  "std::string_view DemoScenario() {\n"
  "    return {reinterpret_cast<const char*>(kDemoBytes), sizeof kDemoBytes - 1};\n"
  "}\n\n"
  "}  // namespace sim::tool\n")
