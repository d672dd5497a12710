// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) The Torvane developers
#pragma once
// Helpers shared by the store tests: a scratch directory, program files built
// byte by byte, and a way to run the packer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "platform/debuglog.h"
#include "platform/options.h"
#include "store/blocks.h"
#include "store/image.h"
#include "store/scramble.h"
#include "tests/lib/text_files.h"

using Bytes = std::vector<uint8_t>;

inline void appendTo(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

inline Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}


// A code of `family` that no catalogue row holds, taken from the table, so
// that a new row cannot turn it into a model.
inline ModelCode freeCode(ModelCode family) {
    for (ModelCode variant = 0;; ++variant) {
        const ModelCode code = withFamily(variant, family);
        if (std::none_of(modelCatalogueRows.begin(), modelCatalogueRows.end(),
                         [code](const ModelEntry& row) { return row.code == code; }))
            return code;
    }
}


// A DOS image: the 28-byte header with the two page fields, filled up to its
// image end.
inline Bytes mzImage(uint16_t lastPage, uint16_t pages) {
    uint32_t end = lastPage == 0 ? pages * 512u : (pages - 1u) * 512u + lastPage;
    Bytes image(end < 28 ? 28 : end, 0x90);
    image[0] = 'M';
    image[1] = 'Z';
    image[2] = static_cast<uint8_t>(lastPage);
    image[3] = static_cast<uint8_t>(lastPage >> 8);
    image[4] = static_cast<uint8_t>(pages);
    image[5] = static_cast<uint8_t>(pages >> 8);
    return image;
}

inline Bytes samplePayload(size_t length, uint8_t seed = 1) {
    Bytes payload(length);
    for (size_t i = 0; i < length; ++i)
        payload[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return payload;
}

// One stored block: header and scrambled payload.
inline Bytes blockBytes(ModelCode code, const std::string& version, const Bytes& payload) {
    const std::string block = encodeBlock(code, version, std::string(payload.begin(), payload.end()));
    return Bytes(block.begin(), block.end());
}

inline std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

class StoreTest : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "torvane-store.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        savedPath = options.programPath;
    }

    void TearDown() override {
        debugLogClose();
        options.programPath = savedPath;
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string write(const std::string& name, const Bytes& bytes) {
        std::string p = path(name);
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return p;
    }

    // Makes `name` the program file.
    void useProgram(const std::string& name, const Bytes& bytes) { options.programPath = write(name, bytes); }

    RunResult pack(const std::vector<std::string>& args) {
        std::string command = quote(std::string(TORVANE_BINARY_DIR) + "/tools/torvane-pack");
        for (const std::string& a : args)
            command += " " + quote(a);
        command += " >" + quote(path("pack.out")) + " 2>" + quote(path("pack.err"));
        int status = std::system(command.c_str());
        RunResult r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFileText(path("pack.out")),
                    readFileText(path("pack.err"))};
        std::filesystem::remove(path("pack.out"));
        std::filesystem::remove(path("pack.err"));
        return r;
    }

private:
    std::string savedPath;
};

// The code of the block findBlock takes, or -1 for none; checks that the file
// stands at the payload and that it unscrambles to `plain` when given.
inline int foundCode(ModelCode code, uint16_t mask, const Bytes* plain = nullptr) {
    FILE* file = findBlock(options.programPath, code, mask);
    if (!file)
        return -1;
    if (plain) {
        Bytes stored(currentBlockHeader.payloadLength);
        EXPECT_EQ(fread(stored.data(), 1, stored.size(), file), stored.size());
        uint8_t key = scrambleStart;
        scrambleBytes(stored.data(), stored.size(), key);
        EXPECT_EQ(stored, *plain);
    }
    fclose(file);
    return currentBlockHeader.code;
}
