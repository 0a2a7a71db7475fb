// The program's entry: everything happens in vesk::main.
#include "app/application.h"

int main(int argc, char** argv) { return vesk::main(argc, argv); }
