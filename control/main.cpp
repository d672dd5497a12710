#include "control/mainscreen.h"
#include "control/options.h"

int main(int argc, char** argv) {
    int code = startProgram(argc, argv);
    if (code >= 0)
        return code;
    mainScreen();
}
