// Appends blocks to a pending source forever, as a recorder's writer would, until it is killed.
#include "project/project.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    vesk::Database db = vesk::connection(QString::fromLocal8Bit(argv[1]));
    vesk::AudioBuffer block(4800, 1);
    for (long n = 0;; ++n) {
        for (std::int64_t i = 0; i < block.frames; ++i)
            block.at(i, 0) = float((n + i) % 100) / 100.0f;
        vesk::append_block(db, argv[2], block);
        if (n == 0) {
            std::puts("escrevendo");
            std::fflush(stdout);
        }
    }
}
