#pragma once
#include <cstdio>

void portCheck();
void reportNoFlashData();
