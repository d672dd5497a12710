// Placeholder until the port check lands.
#include "control/portcheck.h"
void portCheck() {}
void reportNoFlashData() {}
