// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
/* Guest-side check of the emulated UARTs through raw port I/O: COM1 must be
 * a working 16550 with a peer on the line, COM2 must be absent. Prints one
 * line per finding and "PROBE OK" at the end, or "PROBE FAIL: why". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/io.h>

enum { RBR = 0, THR = 0, DLL = 0, IER = 1, DLM = 1, LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7 };

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void fail(const char* why) {
    printf("PROBE FAIL: %s\n", why);
    fflush(stdout);
    exit(1);
}

static void writeDivisor(unsigned base, unsigned divisor) {
    unsigned char lcr = inb(base + LCR);
    outb(lcr | 0x80, base + LCR);
    outb(divisor & 0xFF, base + DLL);
    outb(divisor >> 8, base + DLM);
    outb(lcr, base + LCR);
}

static unsigned readDivisor(unsigned base) {
    unsigned char lcr = inb(base + LCR);
    outb(lcr | 0x80, base + LCR);
    unsigned d = inb(base + DLL) | (inb(base + DLM) << 8);
    outb(lcr, base + LCR);
    return d;
}

/* The register checks a UART must pass: scratch, MCR and divisor read-back. */
static int uartPresent(unsigned base) {
    for (int v = 0; v < 250; v++) {
        outb(v, base + SCR);
        if (inb(base + SCR) != v)
            return 0;
    }
    outb(0x00, base + MCR);
    if (inb(base + MCR) != 0x00)
        return 0;
    outb(0x0B, base + MCR);
    if (inb(base + MCR) != 0x0B)
        return 0;
    writeDivisor(base, 384);
    if (readDivisor(base) != 384)
        return 0;
    writeDivisor(base, 48);
    if (readDivisor(base) != 48)
        return 0;
    outb(0x00, base + MCR);
    return 1;
}

static void sendByte(unsigned base, unsigned char b) {
    double deadline = now() + 5;
    while (!(inb(base + LSR) & 0x20))
        if (now() > deadline)
            fail("THRE never set");
    outb(b, base + THR);
}

static int recvByte(unsigned base, double deadline) {
    while (!(inb(base + LSR) & 0x01))
        if (now() > deadline)
            return -1;
    return inb(base + RBR);
}

int main(void) {
    const unsigned com1 = 0x3F8, com2 = 0x2F8;
    char msg[128];

    if (ioperm(com1, 8, 1) != 0 || ioperm(com2, 8, 1) != 0)
        fail("ioperm refused");

    if (!uartPresent(com1))
        fail("no UART at 0x3F8");
    printf("COM1 present\n");
    if (uartPresent(com2))
        fail("a UART answers at 0x2F8");
    printf("COM2 absent (SCR reads 0x%02X)\n", inb(com2 + SCR));

    /* 9600 8N1, interrupts off, DTR RTS OUT2; the FIFOs stay as found. */
    outb(0x00, com1 + IER);
    writeDivisor(com1, 12);
    outb(0x03, com1 + LCR);
    outb(0x0B, com1 + MCR);
    unsigned msr = inb(com1 + MSR);
    printf("COM1 MSR 0x%02X\n", msr);
    if (!(msr & 0x10))
        fail("CTS off on COM1");
    while (inb(com1 + LSR) & 0x01)
        inb(com1 + RBR);

    const char* hello = "HELLO\r\n";
    for (const char* p = hello; *p; p++)
        sendByte(com1, *p);
    char line[64];
    size_t n = 0;
    double deadline = now() + 20;
    for (;;) {
        int c = recvByte(com1, deadline);
        if (c < 0)
            fail("no answer to HELLO");
        if (c == '\n')
            break;
        if (c != '\r' && n < sizeof line - 1)
            line[n++] = c;
    }
    line[n] = 0;
    printf("COM1 answer \"%s\"\n", line);
    if (strcmp(line, "WORLD") != 0)
        fail("wrong answer to HELLO");

    /* Every byte value must cross the line both ways unchanged. */
    for (int v = 0; v < 256; v++)
        sendByte(com1, v);
    deadline = now() + 20;
    for (int v = 0; v < 256; v++) {
        int c = recvByte(com1, deadline);
        if (c != v) {
            snprintf(msg, sizeof msg, "echo byte %d came back as %d", v, c);
            fail(msg);
        }
    }
    printf("COM1 256-byte echo intact\n");

    /* Cost of one status read, for sizing poll counts. */
    const int reads = 1000000;
    double t = now();
    unsigned sink = 0;
    for (int i = 0; i < reads; i++)
        sink += inb(com1 + LSR);
    t = now() - t;
    printf("inb cost %.3f us (sink %u)\n", t * 1e6 / reads, sink & 1);

    outb(0x00, com1 + MCR);
    printf("PROBE OK\n");
    return 0;
}
