// SPDX-License-Identifier: GPL-2.0-or-later
// The frames as the browsers get them: coded and decoded again they give the same screen, a
// frame of tiles carries exactly the tiles that changed, and data that is no frame is refused.

#include "platform/web_view/frame_coding.h"
#include "platform/web_view/frame_store.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>

using namespace web_frames;

namespace {

screen random_screen(unsigned seed) {
    std::mt19937 random(seed);
    screen s(screen_pixels);
    for (auto& p : s) p = static_cast<std::uint8_t>(random() % 16);
    return s;
}

void set_pixel(screen* s, int x, int y, int colour) {
    (*s)[static_cast<std::size_t>(y) * 640 + x] = static_cast<std::uint8_t>(colour);
}

std::vector<std::uint8_t> through_the_wire(const std::vector<std::uint8_t>& frame) {
    std::vector<std::uint8_t> packed, back;
    EXPECT_TRUE(from_base64(base64(deflate(frame)), &packed));
    EXPECT_TRUE(inflate(packed, &back));
    return back;
}

TEST(FrameCoding, TheWholeScreenComesBackPixelForPixel) {
    const screen s = random_screen(1);
    screen shown(screen_pixels, 0);
    ASSERT_TRUE(web_frames::apply(through_the_wire(whole_screen(s)), &shown));
    EXPECT_EQ(shown, s);
}

TEST(FrameCoding, ChangedTilesAreExactlyThoseWithAChangedPixel) {
    const screen before = random_screen(2);
    screen after = before;
    set_pixel(&after, 0, 0, (before[0] + 1) % 16);                                          // tile 0
    set_pixel(&after, 639, 479, (before[screen_pixels - 1] + 1) % 16);                      // the last tile
    set_pixel(&after, 8 * 5 + 7, 16 * 3 + 15, (after[(16 * 3 + 15) * 640 + 47] + 1) % 16);  // tile 3*80+5, its corner
    const std::vector<std::uint8_t> frame = changed_tiles(before, after);
    EXPECT_EQ(tiles_in(frame), (std::vector<int>{0, 3 * 80 + 5, 30 * 80 - 1}));
    screen shown = before;
    ASSERT_TRUE(web_frames::apply(through_the_wire(frame), &shown));
    EXPECT_EQ(shown, after);
    EXPECT_TRUE(changed_tiles(after, after).empty()) << "no change is no frame";
}

TEST(FrameCoding, DataThatIsNoFrameIsRefused) {
    screen s(screen_pixels, 0);
    const std::vector<std::uint8_t> tiles = changed_tiles(s, random_screen(3));
    const std::vector<std::vector<std::uint8_t>> bad = {
        {},
        {7},
        {0, 1, 2},                                                  // a whole screen cut short
        std::vector<std::uint8_t>(tiles.begin(), tiles.end() - 1),  // the last tile cut short
        {1, 1, 0, 0xB0, 0x04},                                      // tile 1200, off the screen
    };
    for (const auto& frame : bad) EXPECT_FALSE(web_frames::apply(frame, &s)) << frame.size() << " bytes";
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(inflate({1, 2, 3, 4}, &out));
    EXPECT_FALSE(from_base64("abc", &out));
    EXPECT_FALSE(from_base64("a=bc", &out));
}

TEST(FrameCoding, Base64OfTheLengthsAroundAGroup) {
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
        {{}, ""},
        {{'f'}, "Zg=="},
        {{'f', 'o'}, "Zm8="},
        {{'f', 'o', 'o'}, "Zm9v"},
        {{0xFF, 0x00, 0xFE, 0x7F}, "/wD+fw=="}};
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64(bytes), text);
        std::vector<std::uint8_t> back;
        EXPECT_TRUE(from_base64(text, &back));
        EXPECT_EQ(back, bytes);
    }
}

// The connections' sleeps and wakes as the store asks for them.
int sleeps = 0;
int wakes = 0;
void note_sleep(void*) { ++sleeps; }
void note_wake(void*) { ++wakes; }

// A viewer that reads the store as the server's thread does, until it sleeps or its stream ends.
struct store_reader {
    frame_store* store;
    frame_store::viewer seen;
    std::string stream;
    void read_what_is_due() {
        char buffer[4096];
        while (const std::size_t n = store->read(&seen, buffer, sizeof buffer)) stream.append(buffer, n);
    }
    std::string take() {
        read_what_is_due();
        return std::exchange(stream, "");
    }
};

std::vector<std::uint8_t> frame_of(const std::string& event) {
    std::vector<std::uint8_t> packed, frame;
    const std::string data = event.substr(event.find("data: ") + 6);
    EXPECT_TRUE(from_base64(data.substr(0, data.find('\n')), &packed));
    EXPECT_TRUE(inflate(packed, &frame));
    return frame;
}

class FrameStore : public ::testing::Test {
protected:
    void SetUp() override {
        sleeps = 0;
        wakes = 0;
        store.add_viewer(&reader.seen);
    }
    frame_store store{"retry: 1\n\n", note_sleep, note_wake};
    store_reader reader{&store, {}, {}};
};

TEST_F(FrameStore, ANewViewerGetsTheWholeScreenThenTheChangesAndSleepsBetween) {
    EXPECT_EQ(reader.take(), "retry: 1\n\n");
    EXPECT_EQ(sleeps, 1) << "nothing more is due";
    screen s = random_screen(4);
    store.publish(s);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(frame_of(reader.take())[0], static_cast<std::uint8_t>(kind::whole));
    set_pixel(&s, 0, 0, (s[0] + 1) % 16);
    store.publish(s);
    EXPECT_EQ(tiles_in(frame_of(reader.take())), std::vector<int>{0});
    store.publish(s);
    EXPECT_EQ(wakes, 2) << "the same screen again is no frame";
    store.keep_alive();
    EXPECT_EQ(reader.take(), ":\n\n");
    EXPECT_EQ(reader.take(), "") << "one comment for each keep-alive";
}

TEST_F(FrameStore, OneBehindTooLongGetsTheWholeScreenAgain) {
    screen s = random_screen(5);
    store.publish(s);
    reader.take();
    for (int i = 0; i < 20; ++i) {
        set_pixel(&s, i * 8, 0, (s[static_cast<std::size_t>(i) * 8] + 1) % 16);
        store.publish(s);
    }
    EXPECT_EQ(frame_of(reader.take())[0], static_cast<std::uint8_t>(kind::whole));
    EXPECT_EQ(store.frames_published(), 21u);
}

TEST_F(FrameStore, TheLastFrameGoesOutBeforeTheEndAndNothingAfterIt) {
    screen s = random_screen(6);
    store.publish(s);
    reader.take();
    set_pixel(&s, 639, 479, (s.back() + 1) % 16);
    store.publish(s);
    store.end();
    store.publish(random_screen(7));
    const std::string stream = reader.take();
    const std::string end_event = "event: end\ndata: \n\n";
    ASSERT_GT(stream.size(), end_event.size());
    EXPECT_EQ(tiles_in(frame_of(stream)), std::vector<int>{2399});
    EXPECT_EQ(stream.substr(stream.size() - end_event.size()), end_event);
    EXPECT_TRUE(frame_store::finished(reader.seen));
    EXPECT_FALSE(store.wait_until_all_ended(std::chrono::milliseconds(0))) << "its stream is still open";
    store.remove_viewer(&reader.seen);
    EXPECT_TRUE(store.wait_until_all_ended(std::chrono::milliseconds(0)));
}

TEST(FrameStoreWayOut, WaitsForViewersOnlyAsLongAsItSays) {
    frame_store store("", note_sleep, note_wake);
    frame_store::viewer never_reads;
    store.add_viewer(&never_reads);
    store.end();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(store.wait_until_all_ended(std::chrono::milliseconds(50)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
