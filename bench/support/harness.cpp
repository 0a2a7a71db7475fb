/*
 * Times code and external commands, samples this process's memory and prints each figure of ours
 * beside a peer's. A benchmark hands two measuring callbacks to alternate, which collects their
 * results in pairs and passes them to report_runs for the medians and the spread of ratios. Memory
 * figures come from getrusage or from /proc/self/status, so they are Linux figures. Load and
 * AnonymousPeak work by scope: the constructor starts a child process or a sampling thread, and
 * the destructor stops it and waits for it.
 */
#include "harness.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

namespace vesk::bench {

QString scratch_home(int argc, char** argv, const char* program) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SCRATCH_FOLDER\n", program);
        return QString();
    }
    // Has to happen before anything reads these variables, since paths already looked up would
    // still point at the real home.
    const QString scratch = QString::fromLocal8Bit(argv[1]);
    qputenv("HOME", (scratch + "/home").toUtf8());
    qputenv("XDG_CONFIG_HOME", (scratch + "/home/config").toUtf8());
    qputenv("XDG_DATA_HOME", (scratch + "/home/data").toUtf8());
    return scratch;
}

// The minimum drops runs slowed by other work on the machine. With zero repeats the result stays
// infinite.
double best_seconds(const std::function<void()>& body, int repeats) {
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < repeats; ++i) {
        QElapsedTimer t;
        t.start();
        body();
        best = std::min(best, double(t.nsecsElapsed()) / 1e9);
    }
    return best;
}

double command_seconds(const QStringList& argv, int repeats) {
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < repeats; ++i) {
        QProcess p;
        p.setStandardOutputFile(QProcess::nullDevice());
        p.setStandardErrorFile(QProcess::nullDevice());
        QElapsedTimer t;
        t.start();
        // The clock already runs here, so the figure includes starting the process. argv must hold
        // at least the program name.
        p.start(argv.front(), argv.mid(1));
        // One bad run ends the whole measurement, even after good ones. Waiting has no time limit,
        // so a hanging command hangs the benchmark.
        if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return -1;
        best = std::min(best, double(t.nsecsElapsed()) / 1e9);
    }
    return best;
}

long long peak_rss_bytes() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Linux gives ru_maxrss in KiB. The value never falls, so callers measure growth by
    // subtracting an earlier reading.
    return (long long)u.ru_maxrss * 1024;
}

void report(const std::string& name, double ours, double peer, const std::string& target) {
    std::printf("%-58s ours %9.4f  peer %9.4f  ratio %7.3f  (target %s)\n", name.c_str(), ours,
                peer, peer > 0 ? ours / peer : 0.0, target.c_str());
    std::fflush(stdout);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // An even count gives the upper of the two middle values: 1, 2, 3, 4 yields 3. The list must
    // not be empty.
    return values[values.size() / 2];
}

void report_runs(const char* name, const std::vector<double>& ours, const std::vector<double>& peer,
                 const char* target) {
    std::vector<double> ratios;
    // Runs are paired by position, so peer needs at least as many entries as ours. The median of
    // ratios is not the ratio of medians: ours 1, 2, 9 against peer 1, 4, 3 gives ratios 1, 0.5, 3
    // and so 1, whereas the medians 2 and 3 would give 0.667.
    for (std::size_t i = 0; i < ours.size(); ++i)
        ratios.push_back(ours[i] / peer[i]);
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("%-58s ours %9.4f  peer %9.4f  ratio %7.3f  (spread %.3f-%.3f, %zu runs; target "
                "%s)\n",
                name, median(ours), median(peer), median(ratios), *low, *high, ratios.size(),
                target);
    std::fflush(stdout);
}

void alternate(const char* name, int runs, const std::function<double()>& ours,
               const std::function<double()>& peer, const char* target) {
    std::vector<double> a, b;
    // Neighbouring runs see similar machine conditions, so slow drift affects both sides of a
    // pair.
    for (int i = 0; i < runs; ++i) {
        a.push_back(ours());
        b.push_back(peer());
    }
    report_runs(name, a, b, target);
}

struct Load::Child {
    QProcess process;
};

Load::Load(const QString& scratch, int memory_mib) : child_(new Child) {
    QStringList args{scratch};
    if (memory_mib > 0)
        args << QStringLiteral("--memory") << QString::number(memory_mib);
    child_->process.setStandardOutputFile(QProcess::nullDevice());
    child_->process.start(QStringLiteral(VESK_LOAD_PROGRAM), args);
    child_->process.waitForStarted(-1);
    // More memory takes longer to fill: 2048 MiB waits 1000 + 1024 = 2024 ms.
    QThread::msleep(1000 + memory_mib / 2);
}

Load::~Load() {
    child_->process.terminate();
    child_->process.waitForFinished(-1);
    delete child_;
}

namespace {

long long status_bytes(const char* key) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // A line such as "RssAnon: 2048 kB" loses its key and padding, and 2048 becomes 2097152 bytes.
    // A missing key gives 0.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(std::strlen(key))).trimmed().split(' ').front().toLongLong() * 1024;
    return 0;
}

} // namespace

AnonymousPeak::AnonymousPeak()
    : sampler_([this] {
          while (!stop_.load()) {
              // Only this thread writes peak_, so the separate load and store cannot lose an
              // update.
              peak_ = std::max(peak_.load(), status_bytes("RssAnon:"));
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
      }) {}

AnonymousPeak::~AnonymousPeak() {
    stop_ = true;
    sampler_.join();
}

long long AnonymousPeak::bytes() const {
    // The fresh reading covers growth since the last sample.
    return std::max(peak_.load(), status_bytes("RssAnon:"));
}

long long AnonymousPeak::total() {
    return status_bytes("VmHWM:");
}

} // namespace vesk::bench
