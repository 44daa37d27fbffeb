// SPDX-License-Identifier: GPL-2.0-or-later
// The screen as a PNG file: 640x480, 8 bits per pixel, a palette of the 16 colours.
#include "platform/core/graphics.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int COLOUR_COUNT = 16;

// libpng reports errors by calling this and never returning; the writer's setjmp takes over.
// Its own message is not printed: the caller reports the failure with the file's name.
[[noreturn]] void on_png_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void on_png_warning(png_structp, png_const_charp) {}

void set_palette(png_structp png, png_infop info) {
    png_color palette[COLOUR_COUNT];
    for (int i = 0; i < COLOUR_COUNT; ++i) {
        const std::uint32_t rgb = palette_rgb(i);
        palette[i].red = static_cast<png_byte>(rgb >> 16);
        palette[i].green = static_cast<png_byte>(rgb >> 8);
        palette[i].blue = static_cast<png_byte>(rgb);
    }
    png_set_PLTE(png, info, palette, COLOUR_COUNT);
}

// Writes the image through libpng; false when libpng gave up (errno then tells why, as far as the
// failing stdio call set it).
bool encode(std::FILE* file, png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, SCREEN_WIDTH, SCREEN_HEIGHT, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    set_palette(png, info);
    png_write_info(png, info);
    const std::uint8_t* pixels = framebuffer();
    for (int y = 0; y < SCREEN_HEIGHT; ++y) {
        png_write_row(png, pixels + y * SCREEN_WIDTH);
    }
    png_write_end(png, info);
    return true;
}

// Opens only a regular file: the open never waits (a FIFO with no reader), never takes a
// terminal, never follows a symbolic link (ELOOP), and the image goes to no device. Anything
// else fails with EINVAL.
std::FILE* open_regular_file(const char* path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || ftruncate(fd, 0) != 0) {
        const int reason = S_ISREG(status.st_mode) ? errno : EINVAL;
        close(fd);
        errno = reason;
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        const int reason = errno;
        close(fd);
        errno = reason;
    }
    return file;
}

}  // namespace

bool graphics_write_png(const char* path) {
    std::FILE* file = open_regular_file(path);
    if (file == nullptr) {
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    bool written = false;
    errno = 0;
    if (info != nullptr) {
        written = encode(file, png, info);
    }
    int error = info == nullptr ? ENOMEM : errno;
    png_destroy_write_struct(&png, &info);
    if (std::fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        errno = error != 0 ? error : EIO;
    }
    return written;
}
