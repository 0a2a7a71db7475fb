// The program's entry: everything happens in vesk::main.
#include "main_window.h"

int main(int argc, char** argv) { return vesk::main(argc, argv); }
