/*
 * Runs many copies of this program as child processes, a limited number at a time, and sums up
 * what they print and leave in files. RunChildren is the engine: one thread starts the children,
 * polls them, and hands their outcomes to a callback in index order, whatever order they end in.
 * RunSoakSeeds and RunExplore sit on top of it, each with one callback that builds a child's
 * arguments and one that reads its outcome. A child's files are removed once that second callback
 * returns, so anything wanted from them has to be read there. An interrupt only sets a flag; the
 * loop sees it, and the children and files are cleared away before the signal is raised again.
 */
#include "tools/sim/child_runs.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "tools/scenario/scenario_file.h"
#include "tools/soak/soak.h"
#include "tools/soak/soak_generator.h"
#include "tools/sim/schedule_run.h"
#include "tools/sim/search.h"
#include "tools/target_command.h"

namespace sim::tool {
namespace {

using Clock = std::chrono::steady_clock;

// How often running children are looked at. A child lives for milliseconds to minutes, so this
// costs nothing and keeps the parent simple: no threads, and a signal handler that only sets a
// flag the loop reads.
constexpr auto kPollPeriod = std::chrono::milliseconds(2);
// Bounds only the number that DefaultJobs picks; a number of jobs asked for in the options is not
// held to it.
constexpr unsigned kMaxDefaultJobs = 64;
constexpr std::size_t kListedSeeds = 10;
constexpr std::size_t kShownLineChars = 160;

// A file that is missing or cannot be read gives an empty text and no error. The progress readers
// count on this: before a child has written its progress file, the number parsed from it is 0.
std::string Slurp(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The list has to name every kind of file a run leaves under its scratch name: one that is left
// out stays behind and keeps the rmdir at the end of RunChildren from removing the folder. Not
// every run makes all of them, so a failed removal is ignored.
void RemoveScratch(const std::string& scratch) {
    for (const char* suffix : {".out", ".err", ".progress", ".json", ".trace"}) {
        std::remove((scratch + suffix).c_str());
    }
}

std::string SignalName(int signal) {
    const char* name = strsignal(signal);
    return "signal " + std::to_string(signal) + (name ? " (" + std::string(name) + ")" : "");
}

// A text without a newline is returned whole, since find then gives npos and substr takes
// everything.
std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// Each child runs on a processor of its own: its simulated threads hand the run to each other
// many thousand times a second, and a hand-over within one processor costs a fraction of one
// across processors. With more children than processors, the least used processor is shared.
class CpuSlots {
  public:
    // The members are initialized in the order they are declared, so cpus_ is already filled when
    // its size is used for users_; the two stay the same length from then on.
    CpuSlots() : cpus_(AllowedCpus()), users_(cpus_.size(), 0) {}
    // The processor for the next child, or -1 to leave it where the system puts it.
    int Take() {
        if (cpus_.empty()) {
            return -1;
        }
        // The comparison is strict, so the earliest of equally used processors wins: with use
        // counts 1, 0, 0 the second one is taken, and with 1, 1, 1 the first one is shared.
        std::size_t best = 0;
        for (std::size_t i = 1; i < users_.size(); ++i) {
            best = users_[i] < users_[best] ? i : best;
        }
        ++users_[best];
        return cpus_[best];
    }
    // To be called once for each Take, with the number it returned. A -1 matches no entry, so a
    // child that was not pinned can be given back the same way.
    void Give(int cpu) {
        for (std::size_t i = 0; i < cpus_.size(); ++i) {
            if (cpus_[i] == cpu && users_[i] > 0) {
                --users_[i];
                return;
            }
        }
    }

  private:
    std::vector<int> cpus_;
    std::vector<unsigned> users_;
};

// A child from its start until it is reaped. The index is kept here because children end in any
// order: it says which slot of the finished list the outcome is moved to.
struct Running {
    pid_t pid = 0;
    int cpu = -1;
    std::size_t index = 0;
    Clock::time_point started;
    ChildOutcome outcome;
};

// Starts one child with its standard output and error in files of its own.
bool Start(const std::string& self, const std::vector<std::string>& arguments, Running* run) {
    // Both vectors are built before the fork, because the child may not allocate memory. The
    // pointers in argv lead into the strings of argv_text, which must therefore stay unchanged
    // until the exec.
    std::vector<std::string> argv_text = target_command::Command(self, arguments);
    std::vector<char*> argv;
    for (std::string& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const std::string out = run->outcome.scratch + ".out";
    const std::string err = run->outcome.scratch + ".err";
    // Close-on-exec keeps these descriptors out of the new program; it gets only the copies that
    // dup2 makes on 0, 1 and 2, which do not carry the flag.
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out_fd < 0 || err_fd < 0 || in_fd < 0) {
        // The message is made before the descriptors are closed, since close may change errno.
        // Those that did open are closed here, so a failed start leaks none.
        run->outcome.error = std::string("cannot create the files of a run: ") + strerror(errno);
        for (int fd : {out_fd, err_fd, in_fd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return false;
    }
    cpu_set_t one_cpu;
    CPU_ZERO(&one_cpu);
    if (run->cpu >= 0) {
        CPU_SET(run->cpu, &one_cpu);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Only calls that are safe between fork and exec. A child that cannot be pinned still
        // runs, only slower.
        if (run->cpu >= 0) {
            sched_setaffinity(0, sizeof one_cpu, &one_cpu);
        }
        dup2(in_fd, STDIN_FILENO);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        execv(argv[0], argv.data());
        // Reached only when the exec failed, so the run shows up as one that ended with status
        // 127. It has to be _exit: a plain exit would run the parent's exit handlers in the child
        // and write out its copy of unflushed output a second time.
        _exit(127);
    }
    close(out_fd);
    close(err_fd);
    close(in_fd);
    if (pid < 0) {
        run->outcome.error = std::string("cannot start a process: ") + strerror(errno);
        return false;
    }
    run->pid = pid;
    run->started = Clock::now();
    run->outcome.started = true;
    return true;
}

// Called once the child has been reaped, so its output files are complete. The time is taken here
// and not at the child's actual end, so it can run over by about a poll period.
void Finish(Running* run, int status) {
    ChildOutcome& o = run->outcome;
    o.wall_s = std::chrono::duration<double>(Clock::now() - run->started).count();
    if (WIFEXITED(status)) {
        o.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        o.signal = WTERMSIG(status);
    }
    o.out = Slurp(o.scratch + ".out");
    o.err = Slurp(o.scratch + ".err");
}

std::string DescribeEnd(const ChildOutcome& o, std::uint64_t timeout_s) {
    if (!o.started) {
        return o.error;
    }
    // Checked before the signal, because a child that timed out was ended by SIGKILL and has a
    // signal set as well; in the other order the time-out would be reported as a plain kill.
    if (o.timed_out) {
        return "was stopped after " + std::to_string(timeout_s) + " s of wall-clock time";
    }
    if (o.signal != 0) {
        return "ended with " + SignalName(o.signal);
    }
    return "ended with status " + std::to_string(o.exit_status);
}

// Drops the part below a second: 3725999 ms is 3725 s, which gives "1 h 02 min 05 s".
std::string Duration(std::uint64_t ms) {
    const std::uint64_t s = ms / 1000;
    char text[64];
    std::snprintf(text, sizeof text, "%" PRIu64 " h %02" PRIu64 " min %02" PRIu64 " s", s / 3600,
                  s / 60 % 60, s % 60);
    return text;
}

// The 64-bit FNV-1a hash, which relies on unsigned multiplication wrapping around. Reading the
// text as unsigned char matters: a plain char may be negative, and a byte from 0x80 up would then
// set all the upper bits in the exclusive or.
std::uint64_t Fnv1a(const std::string& text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 0x100000001b3ull;
    }
    return hash;
}

// A newline ends a line and does not start another: "a\n\nb\n" gives "a", "" and "b". A last line
// without its newline still counts, and an empty text has no lines.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t newline = text.find('\n', position);
        std::size_t end = newline == std::string::npos ? text.size() : newline;
        lines.push_back(text.substr(position, end - position));
        position = end + 1;
    }
    return lines;
}

std::string Shorten(const std::string& line) {
    return line.size() <= kShownLineChars ? line : line.substr(0, kShownLineChars) + "...";
}

// Seeds beyond the first ten are hinted at and not listed: twelve seeds give ten numbers and ",
// ...".
std::string ListSeeds(const std::vector<std::uint64_t>& seeds) {
    std::string text;
    for (std::size_t i = 0; i < seeds.size() && i < kListedSeeds; ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(seeds[i]);
    }
    if (seeds.size() > kListedSeeds) {
        text += ", ...";
    }
    return text;
}

// The signal that asked this process to end, or 0. Set by the handler, read by the loop.
volatile std::sig_atomic_t g_interrupted = 0;

// Storing a flag is about all that is allowed in a signal handler. If two signals arrive before
// the loop looks, the later one is kept, and it is the one raised again.
extern "C" void OnInterrupt(int signal) {
    g_interrupted = signal;
}

// Catches SIGINT, SIGTERM and SIGHUP (the terminal was closed) while children run, and puts the
// previous handlers back. Each ends the children and removes their files before this process
// ends by the same signal.
class InterruptGuard {
  public:
    // The flag is cleared before the first handler goes in; done afterwards, it could wipe out a
    // signal that had just arrived.
    InterruptGuard() {
        g_interrupted = 0;
        struct sigaction action = {};
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            sigaction(kSignals[i], &action, &old_[i]);
        }
    }
    ~InterruptGuard() {
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            sigaction(kSignals[i], &old_[i], nullptr);
        }
    }
    // A copy would put the old handlers back a second time, perhaps while children were still
    // running under the guard it was copied from.
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

  private:
    static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
    std::array<struct sigaction, 3> old_ = {};
};

// Rounds to whole seconds before it chooses the form, so 59.7 becomes "1 min 00 s" and not "60 s",
// and 3599.6 becomes "1 h 00 min".
std::string Remaining(double seconds) {
    const auto s = static_cast<std::uint64_t>(seconds + 0.5);
    char text[48];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%" PRIu64 " h %02" PRIu64 " min", s / 3600, s / 60 % 60);
    } else if (s >= 60) {
        std::snprintf(text, sizeof text, "%" PRIu64 " min %02" PRIu64 " s", s / 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%" PRIu64 " s", s);
    }
    return text;
}

}  // namespace

// Asked for 1000 ms, a terminal gets a line each second and a log one every 10 s; asked for 30000
// ms, both get 30 s. A period of 0 means no progress line at all and has to be caught before this
// call, as Due does, because a log would turn it into 10 s.
std::uint64_t ProgressPeriodMs(bool terminal, std::uint64_t asked_ms) {
    constexpr std::uint64_t kLogPeriodMs = 10'000;
    return terminal ? asked_ms : std::max(asked_ms, kLogPeriodMs);
}

// Leaves the last column free: at 80 columns a text of 80 characters is cut to 79. A line that
// wrapped could not be redrawn in place, since a carriage return goes back only to the start of
// the row it is on. A width of 0 means it is not known, and the text stays whole.
std::string FitToWidth(std::string text, std::size_t columns) {
    if (columns != 0 && text.size() >= columns) {
        text.resize(columns - 1);
    }
    return text;
}

namespace {

// The progress line on standard error. A terminal redraws it in place and has it cleared before
// anything else is printed; a pipe or a file gets it as plain lines, less often.
class ProgressLine {
  public:
    ProgressLine(const ChildLimits& limits, std::size_t runs)
        : limits_(limits),
          runs_(runs),
          terminal_(isatty(STDERR_FILENO) != 0),
          start_(Clock::now()) {}

    // The first line is due at once, when last_ holds no time yet; after that the period counts
    // from the end of the previous drawing.
    bool Due() const {
        return limits_.progress_period_ms != 0 &&
               (!drawn_once_ || Clock::now() - last_ >= std::chrono::milliseconds(Period()));
    }
    void Draw(std::size_t done, std::uint64_t units_done) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        std::string text = limits_.progress_name + ": " + std::to_string(done) + " of " +
                           std::to_string(runs_) + " " + limits_.run_name;
        double part_done = runs_ == 0 ? 1 : static_cast<double>(done) / static_cast<double>(runs_);
        if (!limits_.unit_name.empty()) {
            // Where runs are made of units, the share done is measured in units. Running children
            // then move the estimate too, and it does not stand still until the next whole run is
            // reported.
            const std::uint64_t total = limits_.units_per_run * runs_;
            text += ", " + std::to_string(units_done) + " of " + std::to_string(total) + " " +
                    limits_.unit_name;
            part_done =
                total == 0 ? 1 : static_cast<double>(units_done) / static_cast<double>(total);
            if (elapsed > 0) {
                text += ", " + std::to_string(static_cast<std::uint64_t>(units_done / elapsed)) +
                        " " + limits_.unit_name + "/s";
            }
        } else if (elapsed > 0) {
            char rate[32];
            std::snprintf(rate, sizeof rate, ", %.1f %s/s", done / elapsed,
                          limits_.run_name.c_str());
            text += rate;
        }
        // Assumes the rest goes at the pace so far: 30 s for a quarter of the work leaves 30 *
        // 0.75 / 0.25 = 90 s. With nothing done yet the division has no answer, so the text says
        // that instead.
        text += part_done > 0 && elapsed > 0
                    ? ", about " + Remaining(elapsed * (1 - part_done) / part_done) + " left"
                    : std::string(", time left not known yet");
        if (terminal_) {
            // The erase sequence clears what is left of a longer earlier line. It is added after
            // the fitting, so it is not counted as width and cannot be cut off.
            text = "\r" + FitToWidth(text, TerminalColumns()) + "\x1b[K";
        } else {
            text += "\n";
        }
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        // Set only for a terminal, so Clear does nothing for a pipe or a file, where lines once
        // written stay.
        shown_ = terminal_;
        drawn_once_ = true;
        last_ = Clock::now();
    }
    bool Drawn() const { return drawn_once_; }
    // Before other output: a terminal's line is wiped so that the output starts clean.
    void Clear() {
        if (shown_) {
            std::fputs("\r\x1b[K", stderr);
            std::fflush(stderr);
            shown_ = false;
        }
    }

  private:
    std::uint64_t Period() const { return ProgressPeriodMs(terminal_, limits_.progress_period_ms); }
    // Read at every line: the terminal may have been resized since the last.
    static std::size_t TerminalColumns() {
        // A failed query gives 0, which FitToWidth takes as no limit.
        winsize size = {};
        return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
    }

    // Held by reference, so the limits must outlive this object; in RunChildren they belong to the
    // caller and do.
    const ChildLimits& limits_;
    std::size_t runs_;
    bool terminal_;
    Clock::time_point start_;
    Clock::time_point last_;
    bool drawn_once_ = false;
    bool shown_ = false;
};

}  // namespace

// The processors this process may run on, which can be fewer than the machine has. When the system
// will not say, the list is empty: CpuSlots then pins nothing, and DefaultJobs asks for the number
// of processors online.
std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return cpus;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

// Gives 1 to 64: 128 allowed processors give 64, and a failed sysconf, which returns -1, gives 1.
unsigned DefaultJobs() {
    const std::size_t allowed = AllowedCpus().size();
    const long processors =
        allowed != 0 ? static_cast<long>(allowed) : sysconf(_SC_NPROCESSORS_ONLN);
    return processors < 1 ? 1u : static_cast<unsigned>(std::min<long>(processors, kMaxDefaultJobs));
}

// Calls both callbacks on the calling thread and in index order, `arguments` just before a child
// starts and `done` once it and all the runs before it have ended. False means that the set-up
// failed or the loop ran past its bound; a child that cannot start, crashes or times out is no
// failure here and is told to `done` through its outcome. With a count of 0 nothing is started.
// After an interrupt the process ends by the signal.
bool RunChildren(
    std::size_t count, const ChildLimits& limits,
    const std::function<std::vector<std::string>(std::size_t, const std::string&)>& arguments,
    const std::function<void(std::size_t, const ChildOutcome&)>& done, std::string* error) {
    const std::string self = target_command::ThisProgram();
    if (self.empty()) {
        *error = "cannot find this program's own executable in /proc/self/exe";
        return false;
    }
    // An empty TMPDIR counts as not set. The path is put together in a string of its own because
    // mkdtemp writes the real name over the X's in place.
    const char* tmp = std::getenv("TMPDIR");
    std::string dir =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zeltavo-sim.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        *error = "cannot make a folder for the runs' output in " + dir + ": " + strerror(errno);
        return false;
    }
    // With no jobs allowed, nothing would start and the loop would idle until it hit its bound, so
    // 0 is taken as 1.
    const unsigned jobs = std::max(1u, limits.jobs);
    const auto timeout = std::chrono::seconds(limits.timeout_s);
    // In place before the first child starts, so an interrupt during the runs leads to the
    // clean-up below and does not leave children behind.
    InterruptGuard interrupt_guard;
    ProgressLine progress(limits, count);
    std::uint64_t units_finished = 0;
    std::vector<Running> running;
    CpuSlots cpus;
    std::vector<std::optional<ChildOutcome>> finished(count);
    std::size_t next = 0;
    std::size_t reported = 0;
    // Every pass either reaps a child or waits one poll period, and a child lives at most the
    // time-out, so this bounds the loop with a wide margin.
    const std::uint64_t max_passes =
        (static_cast<std::uint64_t>(count) + 1) *
        (static_cast<std::uint64_t>(limits.timeout_s) * 1000 / kPollPeriod.count() + 1000);
    bool ok = true;
    // The loop goes by runs reported and not by runs ended, so it cannot stop while an outcome
    // still waits for `done`.
    for (std::uint64_t pass = 0; reported < count; ++pass) {
        if (g_interrupted != 0) {
            break;
        }
        if (pass > max_passes) {
            *error = "the runs did not finish within their time-outs";
            ok = false;
            break;
        }
        // Only living children count against the limit. Runs that have ended but wait for an
        // earlier one to be reported take no place, so a slow run does not keep the processors
        // idle.
        while (running.size() < jobs && next < count) {
            Running run;
            run.index = next;
            run.cpu = cpus.Take();
            run.outcome.scratch = dir + "/" + std::to_string(next);
            if (Start(self, arguments(next, run.outcome.scratch), &run)) {
                running.push_back(std::move(run));
            } else {
                // A run that could not start has nothing to poll. Its outcome, with the error in
                // it, goes straight to its slot, so `done` hears of it in its turn, and the loop
                // goes on to the next run.
                cpus.Give(run.cpu);
                finished[next] = std::move(run.outcome);
            }
            ++next;
        }
        bool reaped = false;
        for (auto it = running.begin(); it != running.end();) {
            int status = 0;
            // WNOHANG makes this return at once: 0 while the child runs, its pid when it has
            // ended. Only a child that is still running can be overdue, so one that ended just
            // before it was looked at is never marked as timed out.
            const pid_t waited = waitpid(it->pid, &status, WNOHANG);
            const bool overdue = waited == 0 && Clock::now() - it->started > timeout;
            if (overdue) {
                // The pid cannot have passed to another process, because this child has not been
                // reaped yet. The second wait may block, but only until the kill takes effect, and
                // it fills in the status that Finish reads.
                kill(it->pid, SIGKILL);
                waitpid(it->pid, &status, 0);
                it->outcome.timed_out = true;
            }
            if (waited == it->pid || overdue || waited < 0) {
                Finish(&*it, status);
                cpus.Give(it->cpu);
                // The outcome has to be moved out before the erase, which destroys the entry and
                // gives the iterator to the next child.
                finished[it->index] = std::move(it->outcome);
                it = running.erase(it);
                reaped = true;
            } else {
                ++it;
            }
        }
        // Reports as far as there is no gap. If runs 1 and 2 end while run 0 still goes on,
        // neither is reported; once run 0 ends, all three are reported in the same pass. This
        // keeps the output in the same order from one use to the next.
        while (reported < count && finished[reported]) {
            progress.Clear();
            done(reported, *finished[reported]);
            RemoveScratch(finished[reported]->scratch);
            // Frees the run's captured output and empties the slot, so the clean-up after the loop
            // passes it by.
            finished[reported].reset();
            ++reported;
            units_finished += limits.units_per_run;
        }
        if (progress.Due() && reported < count) {
            std::uint64_t units = units_finished;
            // The first line comes as the runs start, before any has got anywhere.
            for (const Running& run : progress.Drawn() ? running : std::vector<Running>()) {
                // Without a running_units callback, as in RunExplore, running children add
                // nothing.
                units +=
                    limits.running_units ? limits.running_units(run.index, run.outcome.scratch) : 0;
            }
            progress.Draw(reported, units);
        }
        // Waits only when no child ended in this pass; otherwise the next pass comes at once and
        // fills the free place.
        if (!reaped && reported < count) {
            std::this_thread::sleep_for(kPollPeriod);
        }
    }
    progress.Clear();
    const std::size_t stopped = running.size();
    // Children are left here only when the loop was broken off, by an interrupt or by its bound.
    // Each is waited for before its files are removed, since a child still alive could write them
    // again.
    for (Running& run : running) {
        kill(run.pid, SIGKILL);
        waitpid(run.pid, nullptr, 0);
        RemoveScratch(run.outcome.scratch);
    }
    // Slots still filled are runs that ended but were not reported before the loop broke off;
    // their files are still in the folder, which rmdir removes only when it is empty.
    for (std::optional<ChildOutcome>& outcome : finished) {
        if (outcome) {
            RemoveScratch(outcome->scratch);
        }
    }
    rmdir(dir.c_str());
    if (const int signal = g_interrupted; signal != 0) {
        std::fprintf(stderr, "zeltavo-sim: %s: stopped %zu running run%s and removed %s\n",
                     SignalName(signal).c_str(), stopped, stopped == 1 ? "" : "s", dir.c_str());
        // A process that ends by a signal does not flush its streams, so results already printed
        // would be lost without this.
        std::fflush(stdout);
        // Ended by the signal, as the caller of this process expects.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    return ok;
}

// Soaks the seeds from first_seed upward, each in a child of its own, passes on what each one
// prints, and for more than one seed adds a line of totals. Returns kOutputErrorStatus if a child
// could not write its output, even when other seeds failed; otherwise 1 if a seed failed and 0 if
// none did.
int RunSoakSeeds(const Options& o) {
    const SoakOptions& s = o.soak;
    ChildLimits limits;
    // Never more jobs than seeds: three seeds on eight processors use 3, which is also the number
    // the last line prints.
    limits.jobs = static_cast<unsigned>(
        std::min<std::uint64_t>(s.jobs != 0 ? s.jobs : DefaultJobs(), s.seed_count));
    limits.timeout_s = s.seed_timeout_s;
    limits.progress_period_ms = s.progress_s * 1000;
    limits.progress_name = "soak";
    limits.run_name = "seeds";
    limits.unit_name = "events";
    limits.units_per_run = s.events;
    // A running seed's progress file holds the line it runs; its share of the seed's lines
    // estimates its share of the events.
    std::map<std::size_t, std::size_t> lines_of_seed;
    limits.running_units = [&](std::size_t i, const std::string& scratch) -> std::uint64_t {
        // The line count is kept for each seed, because finding it means generating the seed's
        // whole scenario, too much work to repeat at every progress line.
        auto known = lines_of_seed.find(i);
        if (known == lines_of_seed.end()) {
            known = lines_of_seed
                        .emplace(i, GenerateSoakCommands(s.first_seed + i, s.events).size() +
                                        kSoakHeaderLines)
                        .first;
        }
        const std::uint64_t line = std::strtoull(Slurp(scratch + ".progress").c_str(), nullptr, 10);
        return known->second == 0
                   ? 0
                   : std::min<std::uint64_t>(line, known->second) * s.events / known->second;
    };
    const bool one_seed = s.seed_count == 1;
    const auto wall_start = Clock::now();

    std::uint64_t failed = 0;
    bool output_failed = false;
    std::uint64_t events_run = 0;
    std::uint64_t events_planned = 0;
    std::uint64_t steps = 0;
    std::uint64_t simulated_ms = 0;
    std::uint64_t requests = 0;
    InvariantChecker::Tally judged;

    // Run i gets seed first_seed + i, so with a first seed of 100, run 3 soaks seed 103. The other
    // settings are the same for all children.
    auto arguments = [&](std::size_t i, const std::string& scratch) {
        std::vector<std::string> a = {"soak",
                                      "--seed",
                                      std::to_string(s.first_seed + i),
                                      "--events",
                                      std::to_string(s.events),
                                      "--scheduler-seed",
                                      std::to_string(s.scheduler_seed),
                                      "--tick-start",
                                      std::to_string(s.tick_start_ms),
                                      "--in-process",
                                      "--progress-file",
                                      scratch + ".progress"};
        if (!s.save_dir.empty()) {
            a.insert(a.end(), {"--save-dir", s.save_dir});
        }
        // The trace options are passed on only for a single seed, since several children would all
        // write to the same path.
        if (one_seed && !o.out_path.empty()) {
            a.insert(a.end(), {"--trace", o.format == TraceFormat::kText ? "text" : "json", "--out",
                               o.out_path});
        }
        return a;
    };
    // Sorts an outcome into one of three: the output could not be written, the run finished and
    // gave its own verdict, or the run broke down and its scenario has to be rebuilt here. The
    // order of the checks matters, since whatever the first two do not take counts as a breakdown.
    auto done = [&](std::size_t i, const ChildOutcome& outcome) {
        const std::uint64_t seed = s.first_seed + i;
        SoakRunResult r;
        // The summary is the first line of the child's output. A run without one adds nothing to
        // the totals, so they cover only the runs that got as far as printing it.
        const bool summarized = ParseSoakSummary(FirstLine(outcome.out), &r);
        if (summarized) {
            events_run += r.events_run;
            events_planned += r.events_planned;
            steps += r.steps;
            simulated_ms += r.simulated_ms;
            requests += r.requests;
            judged.hide_decisions += r.judged.hide_decisions;
            judged.show_decisions += r.judged.show_decisions;
            judged.driver_clauses_judged += r.judged.driver_clauses_judged;
            std::fputs(outcome.out.c_str(), stdout);
            std::fflush(stdout);
        }
        // The exit status means something only for a child that started and ended by itself, so
        // the other three are checked along with it. Such a run is not added to the failed seeds.
        if (outcome.started && !outcome.timed_out && outcome.signal == 0 &&
            outcome.exit_status == kOutputErrorStatus) {
            // Its trace could not be written: a fault of the output, not of the program.
            output_failed = true;
            std::fputs(outcome.err.c_str(), stderr);
            std::fflush(stderr);
            return;
        }
        // The child has judged itself: 1 is a failed seed, and its error text already explains it.
        // A status of 1 without a summary is not accepted here and goes on to the breakdown below.
        if (summarized && outcome.started && !outcome.timed_out && outcome.signal == 0 &&
            (outcome.exit_status == 0 || outcome.exit_status == 1)) {
            if (outcome.exit_status == 1) {
                ++failed;
            }
            std::fputs(outcome.err.c_str(), stderr);
            std::fflush(stderr);
            return;
        }
        // The run crashed, hung or said nothing sensible: its scenario is made again here, up to
        // the line it had reached, so that the failure can still be replayed.
        ++failed;
        std::fprintf(stderr, "zeltavo-sim soak: seed %" PRIu64 " failed: the run %s\n", seed,
                     DescribeEnd(outcome, s.seed_timeout_s).c_str());
        std::fputs(outcome.err.c_str(), stderr);
        const std::string progress = Slurp(outcome.scratch + ".progress");
        // A missing or empty progress file gives 0, which from here on means that the line is not
        // known.
        const std::uint32_t line =
            static_cast<std::uint32_t>(std::strtoul(progress.c_str(), nullptr, 10));
        const std::vector<Command> commands = GenerateSoakCommands(seed, s.events);
        const std::string text = SoakScenarioText(seed, s.events, commands);
        const std::string origin =
            "seed " + std::to_string(seed) + " of a soak of " + std::to_string(s.events) +
            " events, scheduler seed " + std::to_string(s.scheduler_seed) +
            (s.tick_start_ms != 0 ? ", tick start " + std::to_string(s.tick_start_ms)
                                  : std::string());
        // The simulator says why it stopped a deadlocked or busy program in a line of its own.
        const std::size_t said = outcome.err.find("simulator: ");
        // Takes only the line that starts at the simulator's words and leaves out the rest of the
        // error text, which has been printed above.
        const std::string why =
            said == std::string::npos ? std::string() : ": " + FirstLine(outcome.err.substr(said));
        const std::string what =
            std::string(said == std::string::npos ? ""
                                                  : "(f) the device settles after every step: ") +
            "the run " + DescribeEnd(outcome, s.seed_timeout_s) +
            (line != 0 ? " at line " + std::to_string(line) : "") + why;
        // For an unknown line the limit becomes the largest 32-bit number, so the scenario is not
        // cut short, and the note passed to ReportReproducer says so.
        const std::string scenario =
            ReproducingScenario(text, line != 0 ? line : static_cast<std::uint32_t>(-1), origin,
                                what, ReplaySettings{s.scheduler_seed, s.tick_start_ms}, {});
        ReportReproducer(scenario,
                         s.save_dir.empty()
                             ? std::string()
                             : s.save_dir + "/soak_seed_" + std::to_string(seed) + ".scn",
                         line != 0 ? "" : " (the whole scenario: the run reported no line)");
        std::fflush(stderr);
    };
    std::string error;
    if (!RunChildren(s.seed_count, limits, arguments, done, &error)) {
        std::fprintf(stderr, "zeltavo-sim soak: %s\n", error.c_str());
        return 1;
    }
    const double wall_s = std::chrono::duration<double>(Clock::now() - wall_start).count();
    // For a single seed the totals would only repeat the summary its child has already printed.
    // The range printed includes its last seed: ten seeds from 100 are shown as 100..109.
    if (!one_seed) {
        std::printf("soak: %" PRIu64 " seeds (%" PRIu64 "..%" PRIu64 "), %" PRIu64 " of %" PRIu64
                    " events run in %" PRIu64 " steps, simulated %" PRIu64 " ms (%s), %" PRIu64
                    " requests; judged %" PRIu64 " hides, %" PRIu64 " shows, %" PRIu64
                    " driver states; %" PRIu64 " failed; wall %.1f s with %u jobs\n",
                    s.seed_count, s.first_seed, s.first_seed + s.seed_count - 1, events_run,
                    events_planned, steps, simulated_ms, Duration(simulated_ms).c_str(), requests,
                    judged.hide_decisions, judged.show_decisions, judged.driver_clauses_judged,
                    failed, wall_s, limits.jobs);
    }
    return output_failed ? kOutputErrorStatus : failed == 0 ? 0 : 1;
}

// Runs one scenario under many scheduler seeds, each `repeat` times, and groups the seeds by the
// trace they gave. Different traces from different seeds are a finding and not a failure. The
// result is 1 when a run broke down, when a seed gave another trace on a repeat, or when a status
// counted in a group is not 0.
int RunExplore(const Options& o) {
    const SoakOptions& s = o.soak;
    std::string text;
    std::string read_error;
    if (!ReadScenarioFile(o.scenario_path, &text, &read_error)) {
        std::fprintf(stderr, "zeltavo-sim: %s\n", read_error.c_str());
        return kUsageErrorStatus;
    }
    ParsedScenario parsed = ParseScenario(text);
    if (parsed.error) {
        std::fprintf(stderr, "%s\n", FormatParseError(o.scenario_path, *parsed.error).c_str());
        return 2;
    }
    // The repeats of a seed sit side by side, so a run's seed is first_seed + i / repeat: with a
    // first seed of 10 and 3 repeats, runs 0 to 2 use seed 10 and run 3 uses seed 11. The count is
    // widened before the multiplication so that the product does not overflow a narrower type.
    const std::size_t runs = static_cast<std::size_t>(s.seed_count) * s.repeat;
    ChildLimits limits;
    limits.jobs =
        static_cast<unsigned>(std::min<std::uint64_t>(s.jobs != 0 ? s.jobs : DefaultJobs(), runs));
    limits.timeout_s = s.seed_timeout_s;
    limits.progress_period_ms = s.progress_s * 1000;
    limits.progress_name = "explore";
    limits.run_name = "runs";
    const auto wall_start = Clock::now();

    // The seeds whose traces have the same hash. Only the first such trace is kept as text, to be
    // compared with the others in the report.
    struct TraceClass {
        std::vector<std::uint64_t> seeds;
        std::map<int, std::uint64_t> statuses;  // exit status, by how many runs
        std::string trace;
    };
    std::map<std::uint64_t, TraceClass> classes;  // by hash
    std::vector<std::uint64_t> order;             // hashes in the order first seen
    std::map<std::uint64_t, std::uint64_t> hash_of_seed;
    std::vector<std::string> problems;

    // What the runs reached, for the nesting table.
    SearchReport reached;
    reached.search = "random";
    reached.rule = o.search.rule;
    std::map<std::uint64_t, bool> reached_hashes;
    auto arguments = [&](std::size_t i, const std::string& scratch) {
        return std::vector<std::string>{
            "--scenario",     o.scenario_path,
            "--seed",         std::to_string(s.first_seed + i / s.repeat),
            "--schedule",     std::string(ScheduleRuleName(o.search.rule)),
            "--schedule-log", scratch + ".trace",
            "--trace",        "json",
            "--out",          scratch + ".json"};
    };
    auto done = [&](std::size_t i, const ChildOutcome& outcome) {
        const std::uint64_t seed = s.first_seed + i / s.repeat;
        // A status of 1 is still a result: the run left a trace, which is grouped below with that
        // status beside it. Anything higher, or no regular end, makes the run a problem and keeps
        // it out of the groups.
        if (!outcome.started || outcome.timed_out || outcome.signal != 0 ||
            outcome.exit_status > 1) {
            problems.push_back("seed " + std::to_string(seed) + ": the run " +
                               DescribeEnd(outcome, s.seed_timeout_s) + " " +
                               FirstLine(outcome.err));
            return;
        }
        // The first entry names the run, its seed included; the interleaving is what follows.
        std::string trace = Slurp(outcome.scratch + ".json");
        // Left in, the first entry would give each seed a trace of its own and nothing would ever
        // group. In a text without a newline, npos + 1 wraps to 0 and nothing is erased.
        trace.erase(0, trace.find('\n') + 1);
        const std::uint64_t hash = Fnv1a(trace);
        // emplace stores the hash only for a seed's first usable run and otherwise returns the
        // stored one. Later runs of that seed are compared with it and go no further, so a seed is
        // listed and counted once.
        auto [known, first_run] = hash_of_seed.emplace(seed, hash);
        if (!first_run) {
            if (known->second != hash) {
                problems.push_back("seed " + std::to_string(seed) +
                                   " gave a different trace on a second run");
            }
            return;
        }
        ScheduleRun run;
        std::string log_error;
        // Read here because the log is removed when this callback returns. If it cannot be read,
        // the run is missing from the nesting table, but its trace is still grouped.
        run.ran = ReadScheduleLog(outcome.scratch + ".trace", &run.log, &log_error);
        run.status = outcome.exit_status;
        run.trace_hash = hash;
        if (run.ran) {
            reached.Add(ScheduleRequest{run.log.token, "", o.search.rule, false}, run,
                        &reached_hashes);
        }
        TraceClass& c = classes[hash];
        // An empty list of seeds marks a new group. Runs are reported in index order, so the
        // groups are numbered by the lowest seed that gave them and keep their numbers whichever
        // child ends first.
        if (c.seeds.empty()) {
            order.push_back(hash);
            c.trace = std::move(trace);
        }
        c.seeds.push_back(seed);
        ++c.statuses[outcome.exit_status];
    };
    std::string error;
    if (!RunChildren(runs, limits, arguments, done, &error)) {
        std::fprintf(stderr, "zeltavo-sim explore: %s\n", error.c_str());
        return 1;
    }
    const double wall_s = std::chrono::duration<double>(Clock::now() - wall_start).count();
    std::printf("explore: %s over scheduler seeds %" PRIu64 "..%" PRIu64
                ": %zu runs, %zu "
                "distinct trace%s; wall %.1f s; rule %s\n",
                o.scenario_path.c_str(), s.first_seed, s.first_seed + s.seed_count - 1, runs,
                classes.size(), classes.size() == 1 ? "" : "s", wall_s,
                std::string(ScheduleRuleName(o.search.rule)).c_str());
    bool all_held = problems.empty();
    // Trace 1 is the one the others are compared with. If every run was a problem there is no
    // group, and order[0] must not be read.
    const std::vector<std::string> first_lines =
        order.empty() ? std::vector<std::string>() : SplitLines(classes[order[0]].trace);
    for (std::size_t k = 0; k < order.size(); ++k) {
        const TraceClass& c = classes[order[k]];
        std::string statuses;
        for (const auto& [status, runs_with_it] : c.statuses) {
            statuses += (statuses.empty() ? "" : ", ") + std::string("status ") +
                        std::to_string(status) + " x" + std::to_string(runs_with_it);
            // One status other than 0 in any group is enough to make the whole result 1; the
            // number of groups plays no part.
            all_held = all_held && status == 0;
        }
        std::printf("  trace %zu: %zu seed%s (%s), %zu lines, %s\n", k + 1, c.seeds.size(),
                    c.seeds.size() == 1 ? "" : "s", ListSeeds(c.seeds).c_str(),
                    SplitLines(c.trace).size(), statuses.c_str());
        if (k == 0) {
            continue;
        }
        const std::vector<std::string> lines = SplitLines(c.trace);
        std::size_t at = 0;
        while (at < lines.size() && at < first_lines.size() && lines[at] == first_lines[at]) {
            ++at;
        }
        std::printf("    first differs from trace 1 at line %zu:\n      1: %s\n      %zu: %s\n",
                    at + 1, at < first_lines.size() ? Shorten(first_lines[at]).c_str() : "(end)",
                    k + 1, at < lines.size() ? Shorten(lines[at]).c_str() : "(end)");
    }
    std::fputs(FormatNestingTable(reached).c_str(), stdout);
    // Said only when there were no problems at all, since a repeat that broke down was never
    // compared.
    if (s.repeat > 1 && problems.empty()) {
        std::printf("  every seed gave the same trace on each of its %u runs\n", s.repeat);
    }
    if (!o.search.json_path.empty()) {
        reached.distinct_traces = classes.size();
        reached.wall_s = wall_s;
        reached.cut = "a random search: it states no coverage";
        std::ofstream json(o.search.json_path, std::ios::binary);
        json << FormatSearchJson(reached, o.scenario_path, nullptr);
        // Closed before the check, so that a failure while the last data is written counts too; a
        // file that could not be opened is caught by the same test.
        json.close();
        if (!json) {
            std::fprintf(stderr, "zeltavo-sim explore: cannot write %s\n",
                         o.search.json_path.c_str());
            return kOutputErrorStatus;
        }
    }
    for (const std::string& p : problems) {
        std::fprintf(stderr, "zeltavo-sim explore: %s\n", p.c_str());
    }
    return all_held ? 0 : 1;
}

}  // namespace sim::tool
