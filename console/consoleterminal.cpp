// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
// The terminal backend: shows the cell model on the user's terminal through
// ncursesw and decodes its keys into PC key codes.
#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <term.h>   // after curses.h; defines many lower-case macros, so keep names distinct

#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "console/consolebackend.h"
#include "platform/signals.h"

namespace {

// Code page 437 as Unicode, for UTF-8 terminals, eight code points a row.
// clang-format off
constexpr char16_t cp437Unicode[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
// clang-format on

// Code page 437 on a terminal without UTF-8: ASCII as it is, the line
// drawing as the terminal's own line characters, the rest approximated.
chtype narrowGlyph(uint8_t c) {
    if (c >= 0x20 && c < 0x7F)
        return c;
    switch (c) {
    // One row per glyph, the characters that become it side by side.
    // clang-format off
    case 0xB3: case 0xBA: return ACS_VLINE;
    case 0xC4: case 0xCD: return ACS_HLINE;
    case 0xDA: case 0xC9: case 0xD5: case 0xD6: return ACS_ULCORNER;
    case 0xBF: case 0xBB: case 0xB7: case 0xB8: return ACS_URCORNER;
    case 0xC0: case 0xC8: case 0xD3: case 0xD4: return ACS_LLCORNER;
    case 0xD9: case 0xBC: case 0xBD: case 0xBE: return ACS_LRCORNER;
    case 0xC3: case 0xCC: case 0xC6: case 0xC7: return ACS_LTEE;
    case 0xB4: case 0xB9: case 0xB5: case 0xB6: return ACS_RTEE;
    case 0xC2: case 0xCB: case 0xD1: case 0xD2: return ACS_TTEE;
    case 0xC1: case 0xCA: case 0xCF: case 0xD0: return ACS_BTEE;
    case 0xC5: case 0xCE: case 0xD7: case 0xD8: return ACS_PLUS;
    case 0xB0: case 0xB1: case 0xB2: return ACS_CKBOARD;
    case 0xDB: case 0xDC: case 0xDD: case 0xDE: case 0xDF: return ACS_BLOCK;
    case 0x07: case 0xF9: case 0xFA: case 0xFE: return ACS_BULLET;
    case 0x10: return ACS_RARROW;
    case 0x11: return ACS_LARROW;
    case 0x18: return ACS_UARROW;
    case 0x19: return ACS_DARROW;
    case 0xF1: return ACS_PLMINUS;
    case 0xF2: return ACS_GEQUAL;
    case 0xF3: return ACS_LEQUAL;
    case 0xF8: return ACS_DEGREE;
    case 0xE3: return ACS_PI;
    case 0x00: case 0xFF: return ' ';
    default: return '?';
    }
    // clang-format on
}

// A typed character back to code page 437; -1 when it has no cell there.
int unicodeToCp437(wint_t wc) {
    for (int c = 0x80; c < 0x100; c++)
        if (cp437Unicode[c] == wc)
            return c;
    return -1;
}

// PC colour numbers to curses colour numbers.
constexpr short cursesColour[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                   COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};
// On a terminal of 256 colours, the PC's own sixteen: the nearest of the
// 6x6x6 cube and the grey ramp (indices 16 to 255, the same on every such
// terminal; 0 to 15 are whatever the user's theme made of them). Brown is
// the one that matters: the terminal's yellow under light grey is hard to read.
constexpr short pcColour256[16] = {16, 19, 34, 37, 124, 127, 130, 248, 240, 63, 83, 87, 203, 207, 227, 231};

constexpr int keyWaitMilliseconds = 50;

// Read by the crash hook, which may only use async-signal-safe calls.
volatile sig_atomic_t sessionOpen = 0;
struct termios savedTermios;
bool haveSavedTermios = false;
char resetSequence[256];
size_t resetLength = 0;

void appendCapability(const char* name) {
    char* value = tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<char*>(-1))
        return;
    for (const char* p = value; *p; p++) {
        if (p[0] == '$' && p[1] == '<') {   // padding, meaningless outside tputs
            const char* end = std::strchr(p, '>');
            if (end) {
                p = end;
                continue;
            }
        }
        if (resetLength < sizeof resetSequence)
            resetSequence[resetLength++] = *p;
    }
}

// A resize is noticed here and acted on by service(), which the serial poll
// loops reach: the key read, which sees curses' KEY_RESIZE, does not run
// during a download. Curses' own handler still runs, so it learns the size.
volatile sig_atomic_t resizePending = 0;
struct sigaction cursesWindowChange {};

extern "C" void onWindowChange(int sig) {
    resizePending = 1;
    // Curses puts a plain handler in place, never an SA_SIGINFO one.
    if (cursesWindowChange.sa_handler != SIG_DFL && cursesWindowChange.sa_handler != SIG_IGN)
        cursesWindowChange.sa_handler(sig);
}

// After newterm, which installs curses' handler; once, so that ours is never
// taken for curses'.
void catchWindowChange() {
    static bool caught = false;
    if (caught)
        return;
    caught = true;
    struct sigaction action {};
    action.sa_handler = onWindowChange;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, &cursesWindowChange);
}

void crashRestore() {
    if (!sessionOpen)
        return;
    if (haveSavedTermios)
        tcsetattr(STDIN_FILENO, TCSANOW, &savedTermios);
    ssize_t written = write(STDOUT_FILENO, resetSequence, resetLength);
    (void)written;
}

struct TerminalBackend final : ConsoleBackend {
    SCREEN* screen = nullptr;
    bool utf8 = false;
    bool colour = false;
    bool coloursTried = false;   // colour starts with the first colour picture
    int foregrounds = 8;         // 16 when the terminal has bright colours of its own
    bool palette256 = false;     // the PC's colours themselves, from a 256-colour palette
    bool canHideCursor = true;
    bool alternateScreen = true;

    ConsoleCells shown{};
    bool shownValid = false;
    int shownLeft = 0, shownTop = 0;   // where the 80x25 picture stands, centred
    bool shownMono = false;
    int shownCursor = -1;
    // The last picture asked for, to redraw after a resize.
    const ConsoleCells* lastCells = nullptr;
    int lastColumn = 1, lastRow = 1;
    bool lastCursor = true, lastMono = false;

    bool open() override {
        // Before newterm, which would otherwise put handlers of its own in place.
        installSignalHandlers();
        std::setlocale(LC_ALL, "");
        utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
        haveSavedTermios = tcgetattr(STDIN_FILENO, &savedTermios) == 0;
        std::fflush(stdout);
        screen = newterm(nullptr, stdout, stdin);
        if (screen == nullptr)
            return false;
        set_term(screen);
        set_escdelay(25);
        cbreak();   // not raw: Ctrl-C must still raise SIGINT
        noecho();
        nonl();
        intrflush(stdscr, FALSE);
        keypad(stdscr, TRUE);
        wtimeout(stdscr, keyWaitMilliseconds);
        catchWindowChange();
        coloursTried = false;
        colour = false;

        canHideCursor = hasCapability("civis");
        alternateScreen = hasCapability("rmcup");
        resetLength = 0;
        appendCapability("sgr0");
        appendCapability("cnorm");
        appendCapability("rmkx");
        appendCapability("clear");   // the picture must not outlive the program (see close())
        appendCapability("rmcup");
        shownValid = false;
        shownCursor = -1;
        lastCells = nullptr;
        sessionOpen = 1;
        addCrashHook(crashRestore);
        return true;
    }

    void close() override {
        if (screen == nullptr)
            return;
        sessionOpen = 0;
        plainSet = false;
        // Without an alternate screen (vt100, linux, GNU screen as it comes,
        // which ignores the one its terminal type has) the last picture would
        // stay on the terminal: clear it while the session can still draw.
        // Inside an alternate screen the clear is never seen. It goes out in
        // the terminal's own colours (a clear takes the current ones), not
        // the picture's light grey on black; curses would use the latter.
        if (!hungUp()) {
            if (hasCapability("clear")) {
                // Through stdio, behind what curses has sent (its own buffer is
                // empty after the last refresh) and ahead of what endwin sends.
                for (const char* name : {"sgr0", "op", "clear"})
                    if (hasCapability(name))
                        putp(tigetstr(name));
                std::fflush(stdout);
            } else {
                werase(stdscr);
                wrefresh(stdscr);
            }
        }
        curs_set(1);
        endwin();
        // endwin leaves the cursor on the bottom row; on a cleared screen
        // the prompt belongs at the top, as after a clear of the user's own.
        if (!alternateScreen && !hungUp()) {
            if (char* home = tigetstr("home"); home != nullptr && home != reinterpret_cast<char*>(-1)) {
                putp(home);
                std::fflush(stdout);
            }
        }
        if (haveSavedTermios)
            tcsetattr(STDIN_FILENO, TCSADRAIN, &savedTermios);
        delscreen(screen);
        screen = nullptr;
    }

    static bool hasCapability(const char* name) {
        char* value = tigetstr(name);
        return value != nullptr && value != reinterpret_cast<char*>(-1) && *value != 0;
    }

    void setUpColours() {
        colour = false;
        palette256 = false;
        if (!has_colors() || start_color() == ERR)
            return;
        assume_default_colors(COLOR_WHITE, COLOR_BLACK);
        if (COLORS >= 256 && COLOR_PAIRS > 128) {
            // Every attribute its own pair, light grey on black too: the
            // terminal's default colours are not the PC's.
            palette256 = true;
            foregrounds = 16;
            for (int bg = 0; bg < 8; bg++)
                for (int fg = 0; fg < 16; fg++)
                    init_pair(pairFor(fg, bg), pcColour256[fg], pcColour256[bg]);
            colour = true;
            return;
        }
        foregrounds = COLORS >= 16 && COLOR_PAIRS >= 128 ? 16 : 8;
        if (COLOR_PAIRS < 64)
            return;
        for (int bg = 0; bg < 8; bg++)
            for (int fg = 0; fg < foregrounds; fg++) {
                short pair = pairFor(fg, bg);
                short fgColour = short(fg < 8 ? cursesColour[fg] : 8 + cursesColour[fg - 8]);
                if (pair != 0)
                    init_pair(pair, fgColour, cursesColour[bg]);
            }
        colour = true;
    }

    // Pair 0 is the default colours, light grey on black: attribute 0x07
    // (on 256 colours, pairs 1 to 128).
    short pairFor(int fg, int bg) const {
        if (palette256)
            return short(1 + bg * 16 + fg);
        return short((bg * foregrounds + fg) ^ 7);
    }

    void style(uint8_t attribute, bool mono, attr_t& attrs, short& pair, bool& blank) const {
        int fg = attribute & 0x0F;
        int bg = (attribute >> 4) & 0x07;
        attrs = attribute & 0x80 ? A_BLINK : A_NORMAL;
        pair = 0;
        blank = false;
        if (mono || !colour) {
            // The monochrome adapter's rules: reverse, underline, bright.
            if (bg != 0)
                attrs |= A_REVERSE;
            else if ((fg & 7) == 0)
                blank = true;
            else if ((fg & 7) == 1)
                attrs |= A_UNDERLINE;
            if (fg & 8)
                attrs |= A_BOLD;
            return;
        }
        if (foregrounds == 16) {
            pair = pairFor(fg, bg);
        } else {
            pair = pairFor(fg & 7, bg);
            if (fg & 8)
                attrs |= A_BOLD;
        }
    }

    // A terminal larger than the picture shows it in the middle; a smaller
    // one (resized during the run) shows its top-left part.
    static int margin(int have, int need) { return have > need ? (have - need) / 2 : 0; }

    void drawCell(int row, int column, ConsoleCell cell, bool mono) {
        attr_t attrs;
        short pair;
        bool blank;
        style(cell.attribute, mono, attrs, pair, blank);
        uint8_t c = blank ? ' ' : cell.character;
        if (utf8) {
            wchar_t text[2] = {wchar_t(cp437Unicode[c]), 0};
            cchar_t wide;
            setcchar(&wide, text, attrs, pair, nullptr);
            mvwadd_wch(stdscr, row, column, &wide);
        } else {
            mvwaddch(stdscr, row, column, narrowGlyph(c) | attrs | COLOR_PAIR(pair));
        }
    }

    void show(const ConsoleCells& cells, int cursorColumn, int cursorRow, bool cursorShown, bool mono) override {
        lastCells = &cells;
        lastColumn = cursorColumn;
        lastRow = cursorRow;
        lastCursor = cursorShown;
        lastMono = mono;
        if (screen == nullptr || hungUp())
            return;
        if (!mono && !coloursTried) {
            coloursTried = true;
            setUpColours();
        }
        const int left = margin(COLS, screenColumns), top = margin(LINES, screenRows);
        bool all = !shownValid || mono != shownMono || left != shownLeft || top != shownTop;
        if (all)
            werase(stdscr);
        for (int y = 0; y < screenRows; y++)
            for (int x = 0; x < screenColumns; x++) {
                const ConsoleCell& cell = cells[y][x];
                ConsoleCell& old = shown[y][x];
                if (all || cell.character != old.character || cell.attribute != old.attribute) {
                    drawCell(top + y, left + x, cell, mono);
                    old = cell;
                }
            }
        shownValid = true;
        shownMono = mono;
        shownLeft = left;
        shownTop = top;
        if (int(cursorShown) != shownCursor) {
            curs_set(cursorShown ? 1 : 0);
            shownCursor = cursorShown;
        }
        // A cursor that cannot be hidden (vt100) waits in the terminal's
        // bottom-right corner instead of after the last star or on the menu
        // highlight: outside the picture on a larger terminal, and on 80x25
        // a cell of row 25, which is blank in every picture the program draws.
        if (cursorShown || canHideCursor)
            wmove(stdscr, top + cursorRow - 1, left + cursorColumn - 1);
        else
            wmove(stdscr, LINES - 1, COLS - 1);
        wrefresh(stdscr);
    }

    void service() override {
        if (!resizePending || screen == nullptr)
            return;
        resizePending = 0;
        struct winsize size {};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
            resizeterm(size.ws_row, size.ws_col);
        redraw();
    }

    void redraw() {
        shownValid = false;
        clearok(curscr, TRUE);
        if (lastCells)
            show(*lastCells, lastColumn, lastRow, lastCursor, lastMono);
    }

    int readKey() override {
        if (screen == nullptr)
            return 27;   // no session, nothing to read from: as if cancelled
        wint_t wc;
        int kind = wget_wch(stdscr, &wc);
        if (kind == ERR) {
            // A time-out or a signal; or a terminal gone without a SIGHUP,
            // whose reads fail at once and would spin here.
            if (terminalGone())
                noteHangUp();
            return keyNone;
        }
        if (kind == KEY_CODE_YES)
            return functionKey(wc);
        return characterKey(wc);
    }

    static bool terminalGone() {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
    }

    void discardTypeAhead() override {
        if (screen != nullptr)
            flushinp();
    }

    // The keys' signals and XON/XOFF are the terminal's input settings;
    // ncurses keeps its own copy of the rest, which is put back as it was.
    struct termios plainSaved;
    bool plainSet = false;

    void plainKeys(bool on) override {
        if (screen == nullptr || on == plainSet)
            return;
        if (!on) {
            tcsetattr(STDIN_FILENO, TCSANOW, &plainSaved);
            plainSet = false;
            return;
        }
        if (tcgetattr(STDIN_FILENO, &plainSaved) != 0)
            return;
        struct termios plain = plainSaved;
        plain.c_lflag &= ~tcflag_t(ISIG);
        plain.c_iflag &= ~tcflag_t(IXON);
        plainSet = tcsetattr(STDIN_FILENO, TCSANOW, &plain) == 0;
    }

    int functionKey(wint_t key) {
        if (key >= wint_t(KEY_F(1)) && key <= wint_t(KEY_F(10)))
            return keyExtended + scanF1 + int(key - KEY_F(1));
        switch (key) {
        case KEY_RESIZE:
            resizePending = 0;
            redraw();
            return keyNone;
        case KEY_ENTER: return keyEnter;
        case KEY_BACKSPACE: return keyBackspace;
        case KEY_UP: return keyExtended + scanUp;
        case KEY_DOWN: return keyExtended + scanDown;
        case KEY_LEFT: return keyExtended + scanLeft;
        case KEY_RIGHT: return keyExtended + scanRight;
        case KEY_HOME:
        case KEY_A1: return keyExtended + scanHome;
        case KEY_END:
        case KEY_C1: return keyExtended + scanEnd;
        case KEY_PPAGE:
        case KEY_A3: return keyExtended + scanPageUp;
        case KEY_NPAGE:
        case KEY_C3: return keyExtended + scanPageDown;
        case KEY_B2: return keyExtended + scanCentre;
        case KEY_IC: return keyExtended + scanInsert;
        case KEY_DC: return keyExtended + scanDelete;
        case KEY_BTAB: return keyExtended + scanBackTab;
        case KEY_F(11): return keyExtended + scanF11;
        case KEY_F(12): return keyExtended + scanF12;
        default: return keyNone;
        }
    }

    int characterKey(wint_t wc) const {
        if (wc == '\r' || wc == '\n')
            return keyEnter;
        if (wc == 127 || wc == 8)
            return keyBackspace;
        if (wc == 0)
            return keyExtended + scanCtrlAt;   // as the PC keyboard gives it
        if (wc < 0x80)
            return int(wc);
        if (utf8) {
            int code = unicodeToCp437(wc);
            return code < 0 ? keyNone : code;
        }
        return wc < 0x100 ? int(wc) : keyNone;
    }
};

TerminalBackend terminal;

}   // namespace

ConsoleBackend& terminalBackend() { return terminal; }

int terminalColour256(int pcColour) { return pcColour256[pcColour & 0x0F]; }

bool consoleCheckTerminal(std::string& why) {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        why = "Torvane needs a terminal: standard input and output must be a terminal";
        return false;
    }
    const char* type = std::getenv("TERM");
    const std::string typeText = std::string("TERM is ") + (type && *type ? type : "not set");
    const char* typeAdvice = "\nSet TERM to the type of your terminal, such as xterm-256color.";
    int error = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &error) != OK) {
        why = "Torvane needs a known terminal type (" + typeText + ")" + typeAdvice;
        return false;
    }
    char* moveCursor = tigetstr("cup");
    del_curterm(cur_term);
    if (moveCursor == nullptr || moveCursor == reinterpret_cast<char*>(-1)) {
        why = "Torvane needs a terminal that can position the cursor (" + typeText + ")" + typeAdvice;
        return false;
    }
    struct winsize size {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
        why = "Torvane needs a terminal of at least 80x25 characters (its size is unknown)";
        return false;
    }
    if (size.ws_col < screenColumns || size.ws_row < screenRows) {
        // 80x24 is where most terminal windows start.
        why = "Torvane needs a terminal of at least 80x25 characters (this one is " + std::to_string(size.ws_col) +
              "x" + std::to_string(size.ws_row) +
              ")\nMake the window larger; in an xterm, run: resize -s 25 80\n"
              "In tmux or screen, make the window itself that large, not only the pane.";
        return false;
    }
    return true;
}
