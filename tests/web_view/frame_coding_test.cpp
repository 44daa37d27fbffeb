// The frames as the browsers get them: coded and decoded again they give the same screen, a
// frame of tiles carries exactly the tiles that changed, and data that is no frame is refused.

#include "platform/web_view/frame_coding.h"
#include "platform/web_view/frame_store.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

using namespace web_frames;

namespace {

screen random_screen(unsigned seed) {
    std::mt19937 random(seed);
    screen s(screen_pixels);
    for (auto& p : s) p = static_cast<std::uint8_t>(random() % 16);
    return s;
}

void set_pixel(screen* s, int x, int y, int colour) { (*s)[static_cast<std::size_t>(y) * 640 + x] = static_cast<std::uint8_t>(colour); }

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
    set_pixel(&after, 0, 0, (before[0] + 1) % 16);                      // tile 0
    set_pixel(&after, 639, 479, (before[screen_pixels - 1] + 1) % 16);  // the last tile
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
        {0, 1, 2},                                                   // a whole screen cut short
        std::vector<std::uint8_t>(tiles.begin(), tiles.end() - 1),   // the last tile cut short
        {1, 1, 0, 0xB0, 0x04},                                       // tile 1200, off the screen
    };
    for (const auto& frame : bad) EXPECT_FALSE(web_frames::apply(frame, &s)) << frame.size() << " bytes";
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(inflate({1, 2, 3, 4}, &out));
    EXPECT_FALSE(from_base64("abc", &out));
    EXPECT_FALSE(from_base64("a=bc", &out));
}

TEST(FrameCoding, Base64OfTheLengthsAroundAGroup) {
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
        {{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"}, {{0xFF, 0x00, 0xFE, 0x7F}, "/wD+fw=="}};
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64(bytes), text);
        std::vector<std::uint8_t> back;
        EXPECT_TRUE(from_base64(text, &back));
        EXPECT_EQ(back, bytes);
    }
}

// A viewer that reads the store as the server's threads do: its stream decoded.
struct store_reader {
    frame_store* store;
    frame_store::viewer seen;
    std::string stream;
    // Reads until the stream holds count more events or it ends.
    void read_events(int count) {
        char buffer[4096];
        while (count > 0) {
            const std::size_t n = store->read(&seen, buffer, sizeof buffer, std::chrono::milliseconds(10));
            if (n == 0) return;
            const std::size_t before = stream.size();
            stream.append(buffer, n);
            for (std::size_t at = before == 0 ? 0 : before - 1; (at = stream.find("\n\n", at)) != std::string::npos; at += 2) --count;
        }
    }
};

TEST(FrameStore, ANewViewerGetsTheWholeScreenAndOneBehindTooLongToo) {
    frame_store store("retry: 1\n\n");
    store.add_viewer();
    store_reader reader{&store, {}, {}};
    reader.read_events(1);
    EXPECT_EQ(reader.stream, "retry: 1\n\n");
    screen s = random_screen(4);
    store.publish(s);
    reader.stream.clear();
    reader.read_events(1);
    std::vector<std::uint8_t> packed, frame;
    const std::string data = reader.stream.substr(reader.stream.find("data: ") + 6);
    ASSERT_TRUE(from_base64(data.substr(0, data.find('\n')), &packed));
    ASSERT_TRUE(inflate(packed, &frame));
    EXPECT_EQ(frame[0], static_cast<std::uint8_t>(kind::whole));
    // Twenty frames while the viewer does not read: more than are kept, so the whole screen again.
    for (int i = 0; i < 20; ++i) {
        set_pixel(&s, i * 8, 0, (s[static_cast<std::size_t>(i) * 8] + 1) % 16);
        store.publish(s);
    }
    reader.stream.clear();
    reader.read_events(1);
    EXPECT_NE(reader.stream.find("event: frame"), std::string::npos);
    EXPECT_EQ(store.frames_published(), 21u);
    // A last frame published just before the end reaches the viewer before the end does.
    set_pixel(&s, 0, 0, (s[0] + 1) % 16);
    store.publish(s);
    store.end();
    reader.stream.clear();
    reader.read_events(5);
    EXPECT_EQ(reader.stream.find("event: frame"), 0u) << reader.stream.substr(0, 40);
    const std::string end_event = "event: end\ndata: \n\n";
    ASSERT_GE(reader.stream.size(), end_event.size());
    EXPECT_EQ(reader.stream.substr(reader.stream.size() - end_event.size()), end_event) << "the end and nothing after it";
    EXPECT_FALSE(store.wait_until_all_ended(std::chrono::milliseconds(0))) << "its stream is still open";
    store.remove_viewer();
    EXPECT_TRUE(store.wait_until_all_ended(std::chrono::milliseconds(0)));
}

TEST(FrameStore, TheWayOutWaitsForViewersOnlyAsLongAsItSays) {
    frame_store store("");
    store.add_viewer();  // one that never reads
    store.end();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(store.wait_until_all_ended(std::chrono::milliseconds(50)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
