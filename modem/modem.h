#pragma once
#include <cstdint>
#include "store/catalogue.h"

struct ModemInfo {
    char modelName[80];
    char currentVersion[80];
    ModelCode modelCode;
    int16_t countryCode;
    bool vfcReported;
    bool feature147or149;
    bool feature153;
    bool flashCapable;
};

extern ModemInfo modemInfo;

// firstLine and secondLine may be null; each must hold 249 bytes.
int modemCommand(const char* command, char* firstLine, char* secondLine);
int identifyModem();
void readModelAndFeatures();
void checkVfcReport();
int16_t readCountryCode();
int identifyFlashMode();
