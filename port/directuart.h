// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
#include <cstdint>
#include <string>

#include "port/portio.h"

// The real UART registers through the processor's I/O ports: permission
// for exactly the eight ports of the window, nothing more. Only on x86;
// elsewhere open() always fails with the reason.
class DirectUart : public UartDevice {
public:
    DirectUart() = default;
    ~DirectUart() override { close(); }
    DirectUart(const DirectUart&) = delete;
    DirectUart& operator=(const DirectUart&) = delete;

    // Refuses a window that /proc/ioports gives to something other than a
    // serial port, or one the process may not reach; false and why then.
    bool open(uint32_t base, std::string& why);
    void close();

    uint8_t readRegister(unsigned offset) override;
    void writeRegister(unsigned offset, uint8_t value) override;
    void dropLinesAtCrash() override;

private:
    uint32_t base_ = 0;
    bool open_ = false;
};

// Whether the text of /proc/ioports gives any of base..base+7 to a device
// other than a serial port; if so, `owner` names it.
bool ioportsConflict(const std::string& ioports, uint32_t base, std::string& owner);
