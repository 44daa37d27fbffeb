// SPDX-License-Identifier: GPL-2.0-or-later
// The screen as a PNG: written, read back with libpng, and the failures reported.
#include "screen_helpers.h"

#include "platform/core/textscreen.h"
#include "tests/fakes/test_platform.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct decoded_png {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bit_depth = 0;
    int colour_type = 0;
    std::vector<std::uint32_t> palette;
    std::vector<std::uint8_t> pixels;
};

// libpng reports a broken file by a jump back here.
bool decode(png_structp png, png_infop info, std::FILE* file) {
    if (setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    png_init_io(png, file);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    return true;
}

decoded_png read_png(const std::string& path) {
    decoded_png image;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        ADD_FAILURE() << path << ": " << std::strerror(errno);
        return image;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (decode(png, info, file)) {
        png_get_IHDR(png, info, &image.width, &image.height, &image.bit_depth, &image.colour_type, nullptr, nullptr,
                     nullptr);
        png_colorp palette = nullptr;
        int entries = 0;
        png_get_PLTE(png, info, &palette, &entries);
        for (int i = 0; i < entries; ++i) {
            image.palette.push_back(
                static_cast<std::uint32_t>(palette[i].red << 16 | palette[i].green << 8 | palette[i].blue));
        }
        png_bytepp rows = png_get_rows(png, info);
        for (png_uint_32 y = 0; y < image.height; ++y) {
            image.pixels.insert(image.pixels.end(), rows[y], rows[y] + image.width);
        }
    } else {
        ADD_FAILURE() << path << ": libpng cannot read it";
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return image;
}

class Snapshot : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() / ("graphics_png_test." + std::to_string(getpid()));
        std::filesystem::create_directories(folder_);
        open_fresh_screen();
    }
    void TearDown() override {
        graphics_set_snapshot_file(nullptr);
        std::filesystem::remove_all(folder_);
    }
    std::string path(const char* name) const { return (folder_ / name).string(); }

    // Every colour somewhere, and the corners marked, so that rows and columns must line up.
    static void draw_test_picture() {
        for (int colour = 0; colour < 16; ++colour) {
            setcolor(colour);
            line(colour * 40, 0, colour * 40 + 39, 479);
        }
        putpixel(0, 0, light_blue);
        putpixel(639, 0, light_green);
        putpixel(0, 479, light_red);
        putpixel(639, 479, yellow);
    }

    static void expect_screen_in(const decoded_png& image) {
        EXPECT_EQ(image.width, 640u);
        EXPECT_EQ(image.height, 480u);
        EXPECT_EQ(image.bit_depth, 8);
        EXPECT_EQ(image.colour_type, PNG_COLOR_TYPE_PALETTE);
        std::vector<std::uint32_t> palette;
        for (int i = 0; i < 16; ++i) {
            palette.push_back(palette_rgb(i));
        }
        EXPECT_EQ(image.palette, palette);
        const std::vector<std::uint8_t> screen(framebuffer(), framebuffer() + SCREEN_WIDTH * SCREEN_HEIGHT);
        EXPECT_TRUE(image.pixels == screen) << "the PNG's pixels differ from the framebuffer";
    }

    std::filesystem::path folder_;
};

TEST_F(Snapshot, PngHoldsTheColourIndicesAndThePalette) {
    draw_test_picture();
    ASSERT_TRUE(graphics_write_png(path("screen.png").c_str()));
    expect_screen_in(read_png(path("screen.png")));
}

// Only a regular file takes the image: a device would get it as bytes, and the open of a FIFO
// would wait for a reader for ever.
TEST_F(Snapshot, UnwritableFileGivesFalseWithErrno) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::pair<std::string, int> cases[] = {
        {path("missing-folder/screen.png"), ENOENT},
        {"/dev/full", EINVAL},
        {"/dev/null", EINVAL},
        {fifo, ENXIO},  // no reader: the open fails at once instead of waiting
    };
    for (const auto& [file, reason] : cases) {
        errno = 0;
        EXPECT_FALSE(graphics_write_png(file.c_str())) << file;
        EXPECT_EQ(errno, reason) << file << ": " << std::strerror(errno);
    }
}

// A write that fails half-way (here past the file size limit; a full disk alike) is reported too.
TEST_F(Snapshot, WriteThatFailsHalfWayGivesFalseWithErrno) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit small{100, limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    errno = 0;
    const bool written = graphics_write_png(path("screen.png").c_str());
    const int reason = errno;
    setrlimit(RLIMIT_FSIZE, &limit);
    EXPECT_FALSE(written);
    EXPECT_EQ(reason, EFBIG) << std::strerror(reason);
}

TEST_F(Snapshot, ClosegraphWritesTheSnapshotFile) {
    graphics_set_snapshot_file(path("panel.png").c_str());
    draw_test_picture();
    closegraph();
    expect_screen_in(read_png(path("panel.png")));
}

// The message comes while the text screen may still stand in a coloured line: that line is
// ended and the colours reset first, so the message stands on a line of its own.
TEST_F(Snapshot, ClosegraphReportsAFailedSnapshotWithTheFileAndTheReason) {
    test_platform::reset();
    textscreen_reset();
    test_platform::set_output_is_tty(true);
    textcolor(14);
    cprintf("j");
    const std::string target = path("missing-folder/panel.png");
    graphics_set_snapshot_file(target.c_str());
    ::testing::internal::CaptureStderr();
    closegraph();
    const std::string message = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find(target), std::string::npos) << message;
    EXPECT_NE(message.find(std::strerror(ENOENT)), std::string::npos) << message;
    const std::string shown = test_platform::terminal_output();
    ASSERT_GE(shown.size(), 6u);
    EXPECT_EQ(shown.substr(shown.size() - 6), "\x1b[0m\r\n") << "the text line is ended first";
}

TEST_F(Snapshot, NoSnapshotFileMeansNoFile) {
    closegraph();
    EXPECT_TRUE(std::filesystem::is_empty(folder_));
}

}  // namespace
