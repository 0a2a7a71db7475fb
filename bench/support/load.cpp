// A competing load for the benchmarks' figures on a busy machine, run until SIGTERM or SIGINT:
// busy threads on half the cores, a writer that keeps the disk busy with synced writes in the
// scratch folder (about 100 MiB/s), and with `--memory MiB` that much resident memory, touched over
// and over.
//
// Usage: vesk_load <scratch folder> [--memory MiB]

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stop{false};

void spin() {
    double x = 1.0;
    while (!stop.load(std::memory_order_relaxed))
        for (int i = 0; i < 100000; ++i)
            x = std::sqrt(x * 1.0000001 + 0.5);
    if (x < 0)
        std::puts("");
}

// Rewrites a 256 MiB file in 4 MiB pieces, syncing after each and pausing between them, as a
// build writing its objects would: busy, without taking the whole disk.
void write_disk(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::vector<char> piece(std::size_t(4) << 20, 'x');
    for (off_t at = 0; !stop.load(); at = (at + off_t(piece.size())) % (off_t(256) << 20)) {
        if (::pwrite(fd, piece.data(), piece.size(), at) < 0 || ::fdatasync(fd) != 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    ::close(fd);
}

// Keeps `mib` MiB resident by writing to every page of it in turn.
void hold_memory(std::size_t mib) {
    std::vector<char> memory(mib << 20, 1);
    while (!stop.load())
        for (std::size_t i = 0; i < memory.size() && !stop.load(); i += 4096)
            ++memory[i];
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--memory") == 0)) {
        std::fprintf(stderr, "usage: %s SCRATCH_FOLDER [--memory MiB]\n", argv[0]);
        return 2;
    }
    // Only this thread takes the signals that end the load.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    const std::string file = std::string(argv[1]) + "/vesk-load.tmp";
    std::vector<std::thread> threads;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency() / 2);
    for (unsigned i = 0; i < cores; ++i)
        threads.emplace_back(spin);
    threads.emplace_back(write_disk, file);
    if (argc == 4)
        threads.emplace_back(hold_memory, std::size_t(std::strtoull(argv[3], nullptr, 10)));

    int signal = 0;
    sigwait(&ending, &signal);
    stop = true;
    for (std::thread& t : threads)
        t.join();
    ::unlink(file.c_str());
    return 0;
}
