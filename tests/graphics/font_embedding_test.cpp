// SPDX-License-Identifier: GPL-2.0-or-later
// The build's font embedding script, run on fonts made from the real one: glyphs found through
// the unicode table, and clear failures for missing or malformed fonts.
#include "platform/core/font.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::size_t HEADER_SIZE = 4;
constexpr std::size_t GLYPH_SIZE = 16;
constexpr std::size_t GLYPH_COUNT = 256;
// 4 + 256 * 16 = 4100, the offset of the first unicode table entry.
constexpr std::size_t TABLE_START = HEADER_SIZE + GLYPH_COUNT * GLYPH_SIZE;

// Protects blanks and other special characters from the shell. The text itself must not contain a
// single quote, which would end the quoting.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

bytes read_command_output(const std::string& command) {
    bytes output;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return output;
    }
    // c stays an int until it is compared with EOF, so that a 0xFF byte, common in fonts, doesn't
    // end the reading.
    for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) {
        output.push_back(static_cast<std::uint8_t>(c));
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return output;
}

// CMake wraps its messages: line breaks and indentation become single blanks.
std::string unwrapped(const std::string& text) {
    // "not\n  found" becomes "not found": a blank is added only after a non-blank, so runs shrink
    // to one and leading blanks vanish.
    std::string flat;
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\n';
        if (!blank) {
            flat += c;
        } else if (!flat.empty() && flat.back() != ' ') {
            flat += ' ';
        }
    }
    return flat;
}

// A PSF1 font with 256 glyphs, its unicode table kept per glyph as 16-bit entries (code points,
// and after 0xFFFE the sequences), without the 0xFFFF that ends each glyph's list.
struct psf_font {
    bytes header;
    bytes glyphs;
    std::vector<std::vector<std::uint16_t>> table;

    // The file must hold at least TABLE_START bytes, because the header and glyphs are copied
    // without a check; SetUp ensures this for the real font.
    static psf_font parse(const bytes& file) {
        psf_font font;
        font.header.assign(file.begin(), file.begin() + HEADER_SIZE);
        font.glyphs.assign(file.begin() + HEADER_SIZE, file.begin() + TABLE_START);
        font.table.resize(GLYPH_COUNT);
        std::size_t glyph = 0;
        for (std::size_t at = TABLE_START; at + 1 < file.size() && glyph < GLYPH_COUNT; at += 2) {
            // Entries are stored low byte first: the bytes B0 00 give 0x00B0.
            const auto entry = static_cast<std::uint16_t>(file[at] | file[at + 1] << 8);
            if (entry == 0xFFFF) {
                ++glyph;
            } else {
                font.table[glyph].push_back(entry);
            }
        }
        return font;
    }

    // Reverses parse, putting back the 0xFFFF after each list, even an empty one, because the
    // position of a list is what ties it to its glyph.
    bytes file() const {
        bytes out = header;
        out.insert(out.end(), glyphs.begin(), glyphs.end());
        for (const auto& entries : table) {
            for (const std::uint16_t entry : entries) {
                out.push_back(static_cast<std::uint8_t>(entry));
                out.push_back(static_cast<std::uint8_t>(entry >> 8));
            }
            out.push_back(0xFF);
            out.push_back(0xFF);
        }
        return out;
    }

    // Moves bitmap and table entries together, so each character keeps its shape and only its
    // place changes. The indices must differ, as swap_ranges doesn't allow overlapping ranges.
    void swap_glyphs(std::size_t a, std::size_t b) {
        std::swap_ranges(glyphs.begin() + static_cast<long>(a * GLYPH_SIZE),
                         glyphs.begin() + static_cast<long>((a + 1) * GLYPH_SIZE),
                         glyphs.begin() + static_cast<long>(b * GLYPH_SIZE));
        std::swap(table[a], table[b]);
    }
};

struct script_run {
    int status;
    std::string log;
    bool output_written;
    bytes embedded;  // the bitmap bytes of the generated array, in order
};

class FontEmbedding : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // folders.
        folder_ = std::filesystem::temp_directory_path() / ("font_embedding_test." + std::to_string(getpid()));
        std::filesystem::create_directories(folder_);
        real_font_ = read_command_output("gzip -dc " + quoted(FONT_FILE));
        // The tests cut and parse the font by fixed offsets. A failure here skips the test body,
        // while TearDown still removes the folder.
        ASSERT_GT(real_font_.size(), TABLE_START);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string gzipped(const bytes& font) const {
        const std::string path = (folder_ / "font.psf.gz").string();
        std::FILE* pipe = popen(("gzip -c > " + quoted(path)).c_str(), "w");
        std::fwrite(font.data(), 1, font.size(), pipe);
        // pclose waits for gzip to end, so the file is complete when its path is returned.
        EXPECT_EQ(pclose(pipe), 0);
        return path;
    }

    std::string uncompressed(const bytes& font) const {
        const std::string path = (folder_ / "font.psf").string();
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before anyone reads it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(font.data()), static_cast<long>(font.size()));
        return path;
    }

    script_run embed(const std::string& font_file) const {
        const std::filesystem::path output = folder_ / "font.cpp";
        const std::filesystem::path log = folder_ / "log.txt";
        // Removes the output of an earlier call, so that output_written speaks for this run alone.
        std::filesystem::remove(output);
        // The -D definitions come before -P, as CMake requires for a script to see them.
        const std::string command = quoted(CMAKE_PROGRAM) + " -DFONT_FILE=" + quoted(font_file) +
                                    " -DOUTPUT=" + quoted(output.string()) + " -P " + quoted(EMBED_FONT_SCRIPT) +
                                    " > " + quoted(log.string()) + " 2>&1";
        // Braced initialisers are evaluated from left to right, so the script has finished before
        // its log is read and its output looked for.
        script_run run{std::system(command.c_str()), e2e::read_file(log), std::filesystem::exists(output), {}};
        if (run.output_written) {
            const std::string source = e2e::read_file(output);
            // Starts at the array's opening brace, so hexadecimal numbers earlier in the source
            // aren't counted. Each "0x" is then read with its two digits: 0x1F adds 31.
            const std::string array = source.substr(source.find("= {"));
            for (std::size_t at = array.find("0x"); at != std::string::npos; at = array.find("0x", at + 2)) {
                run.embedded.push_back(static_cast<std::uint8_t>(std::stoi(array.substr(at + 2, 2), nullptr, 16)));
            }
        }
        return run;
    }

    // Besides the reason in the log, a failure needs a non-zero status to stop the build and no
    // output file that a later build could take for a finished one.
    void expect_failure(const std::string& font_file, const std::string& reason) const {
        const script_run run = embed(font_file);
        EXPECT_NE(run.status, 0);
        const std::string message = unwrapped(run.log);
        EXPECT_NE(message.find(reason), std::string::npos) << run.log;
        EXPECT_FALSE(run.output_written);
    }

    std::filesystem::path folder_;
    bytes real_font_;
};

TEST_F(FontEmbedding, GlyphsStoredOutOfOrderAreFoundThroughTheUnicodeTable) {
    // A script that copied glyphs in stored order would put the shape of 'A' at 248; only a lookup
    // by code point restores the built-in order.
    psf_font font = psf_font::parse(real_font_);
    font.swap_glyphs('A', 248);
    font.swap_glyphs('0', 1);
    const script_run run = embed(gzipped(font.file()));
    ASSERT_EQ(run.status, 0) << run.log;
    const bytes built_in(&font_vga8x16[0][0], &font_vga8x16[0][0] + GLYPH_COUNT * GLYPH_SIZE);
    EXPECT_TRUE(run.embedded == built_in) << "the remapped font differs from the embedded one";
}

TEST_F(FontEmbedding, MissingFontNamesThePackage) {
    expect_failure((folder_ / "nothing.psf.gz").string(),
                   "nothing.psf.gz not found: install Debian's console-data package");
}

TEST_F(FontEmbedding, MalformedFontsFailWithTheReason) {
    // The font itself is intact but not compressed, so unpacking is the step that fails.
    expect_failure(uncompressed(real_font_), "cannot unpack");

    // From here on each font is spoiled in one respect and properly compressed, so that the script
    // gets as far as the check in question.
    bytes wrong_magic = real_font_;
    wrong_magic[0] = 0x72;
    expect_failure(gzipped(wrong_magic), "not a PSF1 font");

    bytes short_glyphs = real_font_;
    short_glyphs[3] = 8;
    expect_failure(gzipped(short_glyphs), "glyphs are 8 pixels high");

    // 1000 bytes end in the middle of the glyphs, well before offset 4100.
    const bytes truncated(real_font_.begin(), real_font_.begin() + 1000);
    expect_failure(gzipped(truncated), "truncated");

    bytes no_table(real_font_.begin(), real_font_.begin() + TABLE_START);
    // Byte 2 is the PSF1 mode, whose flags announce the unicode table; it is cleared along with
    // cutting the table off.
    no_table[2] = 0;
    expect_failure(gzipped(no_table), "no unicode table");

    psf_font no_degree_sign = psf_font::parse(real_font_);
    // Only the list of glyph 248 is emptied. Its end mark is still written, so the glyphs after it
    // keep their own lists.
    no_degree_sign.table[248].clear();
    expect_failure(gzipped(no_degree_sign.file()), "no glyph for code page 437 character 248 (U+00B0)");
}

}  // namespace
