#pragma once

void portCheck();
