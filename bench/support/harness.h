#pragma once
// A plain timing harness: best-of-N wall time and peak resident memory, printed as ratios.

#include <QString>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vesk::bench {

// The scratch folder named on the command line, with HOME and the XDG folders pointed into it so
// that a window's settings and sessions stay there; empty after a usage line when none was given.
QString scratch_home(int argc, char** argv, const char* program);

// Runs `body` `repeats` times and returns the best wall time in seconds.
double best_seconds(const std::function<void()>& body, int repeats = 3);

// Wall time of an external command (argv[0] found on PATH), best of `repeats`; -1 if it failed.
double command_seconds(const QStringList& argv, int repeats = 3);

// Peak resident set size of this process so far, in bytes.
long long peak_rss_bytes();

// The median of some runs.
double median(std::vector<double> values);

// Prints the medians of alternating runs of ours and the peer, the median of their ratios and
// the ratios' spread.
void report_runs(const char* name, const std::vector<double>& ours, const std::vector<double>& peer,
                 const char* target);

// Runs `ours` and `peer` alternately `runs` times (each returns its measure: seconds, or a rate)
// and prints them with report_runs.
void alternate(const char* name, int runs, const std::function<double()>& ours,
               const std::function<double()>& peer, const char* target);

// A competing load while it lives: the vesk_load program (busy threads on half the cores and a
// writer syncing to the disk in `scratch`, plus `memory_mib` MiB of resident memory that it keeps
// touching). Gives it a moment to get going; ends it and waits for it on destruction.
class Load {
public:
    explicit Load(const QString& scratch, int memory_mib = 0);
    ~Load();
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

private:
    struct Child;
    Child* child_;
};

// Prints "name: ours X s, peer Y s, ratio R (target T)".
void report(const std::string& name, double ours, double peer, const std::string& target);

// The largest anonymous resident memory (RssAnon) seen while it lives, sampled every 5 ms. The
// project file is memory-mapped for reading, so the process's total high-water mark also counts
// the file's pages the kernel mapped in, which grow with whatever was read and are not ours to
// keep; the anonymous part is what the code allocates.
class AnonymousPeak {
public:
    AnonymousPeak();
    ~AnonymousPeak();
    AnonymousPeak(const AnonymousPeak&) = delete;
    AnonymousPeak& operator=(const AnonymousPeak&) = delete;
    long long bytes() const;
    // The high-water mark of all resident memory of this program image (VmHWM; unlike
    // getrusage's figure it does not start from what the parent held when it forked us).
    static long long total();

private:
    std::atomic<bool> stop_{false};
    std::atomic<long long> peak_{0};
    std::thread sampler_;
};

} // namespace vesk::bench
