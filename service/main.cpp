/*
 * Passes the arguments unchanged to QavlinMain, whose result becomes the process's exit status.
 */
#include "service/entry.h"

int main(int argc, char** argv) {
    return QavlinMain(argc, argv);
}
