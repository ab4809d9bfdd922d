// The host's copy of the string table, expanded from the same list as the resource script.
#include "resources/string_table.h"

#include <cstddef>

#include "platform/os.h"
#include "resources/resource.h"

namespace {

struct StringResource {
    os::Uint id;
    const wchar_t* text;
};

constexpr StringResource kStringResources[] = {
#define RESOURCE_STRING(id, text) {id, text},
#include "resources/strings.def"
#undef RESOURCE_STRING
};

}  // namespace

const wchar_t* FindStringResource(os::Uint id) {
    for (const StringResource& resource : kStringResources) {
        if (resource.id == id) {
            return resource.text;
        }
    }
    return nullptr;
}
