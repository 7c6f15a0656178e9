/*
 * Runs many items, each one method on one input, with a separate process for each. PlanWork checks
 * the options and lists the items; RunShare hands them to a TScheduler, which starts the given
 * program once per item, a limited number at a time, and follows the children through two pipes
 * and their exit status. RunItem does the work of a single item: it locks it, clears what an
 * earlier attempt left and calls RunBatch. The item's marker links the two sides: it decides
 * whether an item is skipped, and whether a child that exited with 0 counts as done.
 */
#include "tools/dataset_run.h"

#include "tools/dataset_layout.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace fs = std::filesystem;

namespace mattecast {

namespace {

// Expands the method names into a list without duplicates, in order of first mention: no names
// give mog2, and "all" brings in the whole MethodList, so mog2 followed by all still runs mog2
// once.
std::vector<std::string> ChosenMethods(const std::vector<std::string>& given) {
    std::vector<std::string> methods;
    for (const std::string& name : given.empty() ? std::vector<std::string>{"mog2"} : given) {
        const std::vector<std::string> names =
            name == "all" ? MethodList() : std::vector<std::string>{name};
        if (name != "all" && !IsMethodName(name)) {
            throw BatchUsageError("unknown method \"" + name + "\" (one of " + MethodNames() +
                                  ", or all)");
        }
        for (const std::string& n : names)
            if (std::find(methods.begin(), methods.end(), n) == methods.end()) methods.push_back(n);
    }
    return methods;
}

// The plan's folders and format, without items.
TWorkPlan EmptyPlan(const TWorkOptions& work, const TBatchOptions& options) {
    TWorkPlan plan;
    plan.settings = work.settings;
    if (!work.dataset.empty()) {
        if (work.out.empty()) throw BatchUsageError("--dataset needs --out RESULTS");
        if (!options.maskOut.empty() || !options.compositeOut.empty())
            throw BatchUsageError("--dataset writes its masks under --out; --mask and "
                                  "--composite are for --inputs");
        if (work.format != "png") throw BatchUsageError("--format is for --inputs");
        plan.kind = TWorkKind::Dataset;
        plan.maskDir = work.out;
        return plan;
    }
    if (!work.out.empty()) throw BatchUsageError("--out is for --dataset");
    if (options.maskOut.empty() && options.compositeOut.empty())
        throw BatchUsageError("--inputs needs --mask DIR or --composite DIR");
    if (work.format != "png" && !IsVideoFileName("x." + work.format))
        throw BatchUsageError("--format takes png, webm, mkv, avi or mp4");
    plan.kind = TWorkKind::Inputs;
    plan.maskDir = options.maskOut;
    plan.compositeDir = options.compositeOut;
    plan.format = work.format;
    return plan;
}

// One item's process, and what it has said so far.
struct TChild {
    pid_t pid = -1;
    size_t item = 0;
    int errorFd = -1, progressFd = -1; // our ends of its stderr and progress pipes
    std::string errorText, progressText;
    int frames = 0;
};

// Keeps up to jobs_ children running until the queue is empty or a signal comes. Run alternates
// between starting children and Wait, which reads their pipes and reaps the ended ones.
class TScheduler {
public:
    TScheduler(const TWorkPlan& plan, const TWorkOptions& work, const TBatchOptions& options,
               const std::string& program, const std::vector<std::string>& forward,
               const TWorkHooks& hooks)
        : plan_(plan)
        , work_(work)
        , program_(program)
        , forward_(forward)
        , hooks_(hooks) {
        jobs_ = work.jobs > 0 ? work.jobs : AvailableProcessors();
        // Without a thread count the processors are divided among the jobs, rounding down: 8
        // processors and 3 jobs give 2 threads each, while 4 processors and 6 jobs give 0, raised
        // to 1.
        threads_ =
            options.threads > 0 ? options.threads : std::max(1, AvailableProcessors() / jobs_);
        // Each item's processes see only their own share of the processors' workers.
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "OMBRIX_THREADS=", 15) != 0) environment_.push_back(*e);
        environment_.push_back("OMBRIX_THREADS=" + std::to_string(threads_));
    }

    TWorkOutcome Run(TSignalWatch& watch) {
        std::vector<size_t> queue;
        for (size_t i : ShareOf(plan_.items.size(), work_.shard)) {
            // A marker means an earlier run finished this item, so starting the same plan again
            // resumes it. Skipped items add nothing to the frame total.
            if (ReadMarker(plan_, plan_.items[i])) {
                ++outcome_.skipped;
                continue;
            }
            queue.push_back(i);
            totalFrames_ += plan_.items[i].frames;
        }
        queue = StartOrder(plan_.items, std::move(queue), jobs_);
        start_ = std::chrono::steady_clock::now();
        size_t next = 0;
        for (;;) {
            // Only the first signal is passed on, once per running child; from then on nothing new
            // starts, and the loop goes round until the children have ended.
            if (const int signal = watch.Poll(); signal != 0 && outcome_.signal == 0) {
                outcome_.signal = signal;
                for (const TChild& child : running_) kill(child.pid, signal);
            }
            while (outcome_.signal == 0 && static_cast<int>(running_.size()) < jobs_ &&
                   next < queue.size())
                Start(queue[next++]);
            if (running_.empty()) break;
            Wait();
            Report(static_cast<int>(queue.size()));
        }
        Report(static_cast<int>(queue.size()));
        return outcome_;
    }

private:
    void Start(size_t index) {
        const TWorkItem& item = plan_.items[index];
        int errorPipe[2], progressPipe[2];
        // Close-on-exec matters here: a sibling started later would otherwise inherit the write
        // ends, and the reader would not see the end of the pipe when this child exits.
        if (pipe2(errorPipe, O_CLOEXEC) != 0)
            throw BatchError(std::string("pipe: ") + std::strerror(errno));
        if (pipe2(progressPipe, O_CLOEXEC) != 0) {
            close(errorPipe[0]);
            close(errorPipe[1]);
            throw BatchError(std::string("pipe: ") + std::strerror(errno));
        }
        std::vector<std::string> args{program_};
        args.insert(args.end(), forward_.begin(), forward_.end());
        for (const std::string& a : {std::string("--method"), item.method, std::string("--item"),
                                     item.key, std::string("--threads"), std::to_string(threads_),
                                     std::string("--progress-fd"), std::to_string(progressPipe[1])})
            args.push_back(a);
        // Built before the fork because allocating memory is not async-signal-safe. The pointers
        // refer into args and environment_, which must stay unchanged until execve.
        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : environment_) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            // Only async-signal-safe calls until exec. The item gives up when this process
            // dies (killed by a scheduler, say) rather than running on unwatched; it gets
            // the signals this process passes on, not the terminal's own.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The death signal covers only a parent that dies after prctl; a changed parent id
            // shows that it had already gone.
            if (getppid() != parent) _exit(128 + SIGTERM);
            setpgid(0, 0);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (devNull >= 0) dup2(devNull, STDOUT_FILENO);
            dup2(errorPipe[1], STDERR_FILENO);
            // dup2 gives copies without the close-on-exec flag, but this descriptor is passed on
            // under its own number, so its flag has to be cleared by hand.
            fcntl(progressPipe[1], F_SETFD, 0);
            execve(program_.c_str(), argv.data(), envp.data());
            // Reached only when execve fails; Finish takes 127 as a program that could not be
            // started.
            _exit(127);
        }
        // Kept now because the close calls below may change errno.
        const int forkError = errno;
        if (devNull >= 0) close(devNull);
        // The parent must drop its copies of the write ends, or its reads would never meet the end
        // of the pipe.
        close(errorPipe[1]);
        close(progressPipe[1]);
        if (pid < 0) {
            close(errorPipe[0]);
            close(progressPipe[0]);
            throw BatchError(std::string("cannot start a process: ") + std::strerror(forkError));
        }
        TChild child;
        child.pid = pid;
        child.item = index;
        child.errorFd = errorPipe[0];
        child.progressFd = progressPipe[0];
        running_.push_back(std::move(child));
    }

    // Reads what is there on `fd` into `text`; closes it at its end.
    static void Drain(int& fd, std::string& text) {
        char chunk[4096];
        // One read of at most 4096 bytes, which blocks while the pipe is empty but open, so
        // callers wait for poll or for the child's end. An interrupted read leaves fd open for
        // another try.
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            close(fd);
            fd = -1;
        }
    }

    // Passes on an item's complete lines of messages and takes its latest progress line.
    void Lines(TChild& child, bool all) {
        const TWorkItem& item = plan_.items[child.item];
        // With all set, a last piece without a newline counts as a line too; otherwise it stays in
        // errorText until the rest arrives.
        for (size_t end; (end = child.errorText.find('\n')) != std::string::npos ||
                         (all && !child.errorText.empty());) {
            if (end == std::string::npos) end = child.errorText.size();
            std::string line = child.errorText.substr(0, end);
            child.errorText.erase(0, end + 1);
            const std::string head = "mattecast-batch: ";
            if (line.compare(0, head.size(), head) == 0)
                line.insert(head.size(), item.Name() + ": ");
            else
                line = head + item.Name() + ": " + line;
            if (hooks_.message) hooks_.message(line);
        }
        // Each complete line replaces the count before it: "12 300" then "15 300" leaves 15. An
        // unfinished line waits for its newline.
        for (size_t end; (end = child.progressText.find('\n')) != std::string::npos;) {
            int frames = 0, total = 0;
            if (std::sscanf(child.progressText.c_str(), "%d %d", &frames, &total) == 2)
                child.frames = frames;
            child.progressText.erase(0, end + 1);
        }
    }

    void Wait() {
        // One round: waits for output, reads it, then reaps ended children. The wait is at most
        // 100 ms so that Run gets back to its signals, and 5 ms when a child has closed both
        // pipes, since its exit wakes no poll. revents starts at 0, so a poll that times out leads
        // to no reads.
        std::vector<pollfd> fds;
        bool ending = false; // a process has closed its pipes: it is about to be reaped
        for (const TChild& child : running_) {
            for (int fd : {child.errorFd, child.progressFd})
                if (fd >= 0) fds.push_back({fd, POLLIN, 0});
            ending = ending || (child.errorFd < 0 && child.progressFd < 0);
        }
        (void)poll(fds.data(), fds.size(), ending ? 5 : 100);
        for (TChild& child : running_) {
            for (const pollfd& p : fds) {
                if (p.revents == 0) continue;
                if (p.fd == child.errorFd) Drain(child.errorFd, child.errorText);
                if (p.fd == child.progressFd) Drain(child.progressFd, child.progressText);
            }
            Lines(child, false);
        }
        for (auto it = running_.begin(); it != running_.end();) {
            int status = 0;
            if (waitpid(it->pid, &status, WNOHANG) != it->pid) {
                ++it;
                continue;
            }
            // Its pipes hold the rest of what it said.
            while (it->errorFd >= 0) Drain(it->errorFd, it->errorText);
            while (it->progressFd >= 0) Drain(it->progressFd, it->progressText);
            Lines(*it, true);
            Finish(*it, status);
            it = running_.erase(it);
        }
    }

    // Sorts an ended child into done, given up or failed. Exit status 0 is not enough for done:
    // the item's marker must be there too.
    void Finish(const TChild& child, int status) {
        const TWorkItem& item = plan_.items[child.item];
        const bool exited = WIFEXITED(status);
        // A child killed by a signal gets the number a shell would show: SIGTERM, 15, gives 143.
        // That equals ExitStatus, so dying from the passed-on signal and exiting because of it
        // look the same below.
        const int code = exited ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (exited && code == 0 && ReadMarker(plan_, item)) {
            ++outcome_.done;
            // Items from a list have 0 frames in the plan, so their count comes from the child's
            // progress.
            doneFrames_ += std::max(item.frames, child.frames);
            return;
        }
        // Given up at the signal we passed on: not a failure of its own.
        if (outcome_.signal != 0 && code == TSignalWatch::ExitStatus(outcome_.signal)) return;
        if (!exited && hooks_.message)
            hooks_.message("mattecast-batch: " + item.Name() + ": ended by signal " +
                           std::to_string(WTERMSIG(status)));
        if (exited && code == 0 && hooks_.message)
            hooks_.message("mattecast-batch: " + item.Name() + ": finished without its results");
        if (exited && code == 127 && child.errorText.empty() && hooks_.message)
            hooks_.message("mattecast-batch: " + item.Name() + ": cannot start " + program_);
        outcome_.failed.push_back(item.Name());
    }

    void Report(int queued) {
        if (!hooks_.progress) return;
        TBatchProgress p;
        p.frames = doneFrames_;
        for (const TChild& child : running_) p.frames += child.frames;
        p.total = totalFrames_;
        // Failed items count as finished here, while skipped ones are in neither figure, as the
        // queue leaves them out.
        p.items = outcome_.done + static_cast<int>(outcome_.failed.size());
        p.itemsTotal = queued;
        p.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        hooks_.progress(p);
    }

    // References only: the arguments given to the constructor must outlive the scheduler, as they
    // do in RunShare.
    const TWorkPlan& plan_;
    const TWorkOptions& work_;
    const std::string& program_;
    const std::vector<std::string>& forward_;
    const TWorkHooks& hooks_;
    int jobs_ = 1, threads_ = 1;
    std::vector<std::string> environment_;
    std::vector<TChild> running_;
    TWorkOutcome outcome_;
    int totalFrames_ = 0, doneFrames_ = 0;
    std::chrono::steady_clock::time_point start_;
};

} // namespace

// Counts the processors this process may use, so a restriction set by taskset is respected; the
// number online is the fallback, and the result is at least 1.
int AvailableProcessors() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        return std::max(1, CPU_COUNT(&allowed));
    return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

TWorkPlan PlanWork(const TWorkOptions& work, const TBatchOptions& options,
                   std::vector<std::string>& warnings) {
    // Comes before any scan, so wrong options are refused without reading the dataset or the list.
    TWorkPlan plan = EmptyPlan(work, options);
    const std::vector<std::string> methods = ChosenMethods(work.methods);
    if (plan.kind == TWorkKind::Dataset) {
        const std::vector<TSequence> sequences = ScanDataset(work.dataset, warnings);
        for (const std::string& method : methods)
            for (const TSequence& s : sequences)
                plan.items.push_back({method, s.Key(), s.Input(), s.Truth(), s.frames});
    } else {
        const std::vector<TListedInput> inputs = ReadInputList(work.inputs);
        for (const std::string& method : methods)
            for (const TListedInput& input : inputs)
                plan.items.push_back({method, input.name, input.input, "", 0});
    }
    // The scheduler picks its shard by index in this list, so processes sharing the work divide it
    // without overlap only if each orders it alike.
    SortItems(plan.items);
    return plan;
}

TWorkOutcome RunShare(const TWorkPlan& plan, const TWorkOptions& work, const TBatchOptions& options,
                      const std::string& program, const std::vector<std::string>& forward,
                      const TWorkHooks& hooks, TSignalWatch& signalWatch) {
    TScheduler scheduler(plan, work, options, program, forward, hooks);
    return scheduler.Run(signalWatch);
}

TBatchResult RunItem(const TWorkOptions& work, const TBatchOptions& options,
                     const TBatchHooks& hooks) {
    TWorkPlan plan = EmptyPlan(work, options);
    const std::vector<std::string> methods = ChosenMethods(work.methods);
    if (methods.size() != 1) throw BatchUsageError("--item needs one --method");
    TWorkItem item;
    item.method = methods[0];
    item.key = work.item;
    if (plan.kind == TWorkKind::Dataset) {
        const TSequence sequence = DatasetSequence(work.dataset, work.item);
        item.input = sequence.Input();
        item.truth = sequence.Truth();
        item.frames = sequence.frames;
    } else {
        for (const TListedInput& input : ReadInputList(work.inputs))
            if (input.name == work.item) item.input = input.input;
        if (item.input.empty())
            throw BatchError(work.inputs + ": no input named \"" + work.item + "\"");
    }

    // The lock comes before the marker is read, so another process that takes the same lock cannot
    // finish the item between the check and the work. It is held until the function returns.
    const TItemLock lock(plan, item);
    if (!lock.Held())
        throw BatchError(item.Name() + ": being run by another process (it holds " + lock.Path() +
                         ")");
    TBatchResult result;
    if (const std::optional<TItemRecord> record = ReadMarker(plan, item)) {
        result.frames = record->frames > 0 ? record->frames : item.frames;
        result.scored = record->scored;
        result.counts = record->counts;
        return result;
    }
    // Placed after the lock and the marker check, so it is reached neither for an item another
    // process holds nor for a finished one.
    RemoveLeftovers(plan, item);
    TBatchOptions run = options;
    run.method = item.method;
    run.input = item.input;
    run.truth = item.truth;
    run.maskOut = plan.MaskOut(item);
    run.compositeOut = plan.CompositeOut(item);
    // The JSON result doubles as the marker that ReadMarker looks for.
    run.json = plan.Marker(item);
    run.maskPrefix = plan.kind == TWorkKind::Dataset ? "bin" : "";
    run.keepToProcessors = false;
    for (const std::string& out : {run.maskOut, run.compositeOut, run.json}) {
        std::error_code e;
        if (!out.empty()) fs::create_directories(fs::path(out).parent_path(), e);
    }
    TBatchHooks itemHooks = hooks;
    if (work.progressFd >= 0)
        itemHooks.progress = [fd = work.progressFd](const TBatchProgress& p) {
            // Lines in the parent parses this format: the frames done, then the total, ended by a
            // newline.
            dprintf(fd, "%d %d\n", p.frames, p.total);
        };
    return RunBatch(run, itemHooks);
}

} // namespace mattecast
