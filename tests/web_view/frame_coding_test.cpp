// SPDX-License-Identifier: GPL-2.0-or-later
// The frames as the browsers get them: coded and decoded again they give the same screen, a
// frame of tiles carries exactly the tiles that changed, and data that is no frame is refused.
// The store: viewers that begin together share one deflate stream, and a viewer that comes late,
// falls behind or loses its stream begins a new one and still sees the screen as it is.

#include "platform/web_view/frame_coding.h"
#include "platform/web_view/frame_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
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
    deflater out;
    inflater in;
    std::vector<std::uint8_t> back;
    EXPECT_TRUE(in.take(out.piece(frame), &back));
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

std::vector<std::uint8_t> tiles_frame(const std::vector<int>& gaps) {
    std::vector<std::uint8_t> frame = {1, static_cast<std::uint8_t>(gaps.size()), 0};
    for (const int gap : gaps) {
        frame.push_back(static_cast<std::uint8_t>(gap & 0xFF));
        frame.push_back(static_cast<std::uint8_t>(gap >> 8));
        frame.insert(frame.end(), 64, 0x11);
    }
    return frame;
}

TEST(FrameCoding, DataThatIsNoFrameIsRefused) {
    screen s(screen_pixels, 0);
    const std::vector<std::uint8_t> tiles = changed_tiles(s, random_screen(3));
    EXPECT_TRUE(web_frames::apply(tiles_frame({2399}), &s)) << "the last tile";
    EXPECT_EQ(tiles_in(tiles_frame({5, 0, 10})), (std::vector<int>{5, 6, 17}));
    const std::vector<std::vector<std::uint8_t>> bad = {
        {},
        {7},
        {0, 1, 2},                                                  // a whole screen cut short
        std::vector<std::uint8_t>(tiles.begin(), tiles.end() - 1),  // the last tile cut short
        tiles_frame({2400}),                                        // off the screen
        tiles_frame({2000, 399}),                                   // the second one off it
    };
    for (const auto& frame : bad) EXPECT_FALSE(web_frames::apply(frame, &s)) << frame.size() << " bytes";
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(inflater().take(std::string("\x01\x02\x03\x04"), &out));
}

// The frames come out of the inflated bytes one by one, however the pieces cut them.
TEST(FrameCoding, TheLengthOfAFrameIsKnownFromItsFirstBytes) {
    const std::vector<std::uint8_t> tiles = changed_tiles(screen(screen_pixels, 0), random_screen(8));
    const long whole = 1 + screen_pixels / 2;
    const std::vector<std::pair<std::vector<std::uint8_t>, long>> cases = {
        {{}, 0},
        {{0}, whole},
        {{1}, 0},
        {{1, 2}, 0},
        {{1, 2, 0}, 3 + 2 * 66},
        {{tiles.begin(), tiles.begin() + 3}, static_cast<long>(tiles.size())},
        {{9, 0, 0}, -1},
    };
    for (const auto& [bytes, length] : cases) EXPECT_EQ(frame_length(bytes.data(), bytes.size()), length);
}

// The connections' sleeps and wakes as the store asks for them, and its asks for a new stream.
int sleeps = 0;
int wakes = 0;
int streams_asked = 0;
void note_sleep(void*) { ++sleeps; }
void note_wake(void*) { ++wakes; }
void note_stream_wanted() { ++streams_asked; }

// A viewer that reads the store as the server's thread does, until it sleeps or its stream
// ends, and decodes the records as the page does.
struct store_reader {
    explicit store_reader(frame_store* s) : store(s) {}
    frame_store* store;
    frame_store::viewer seen;
    std::string body;             // all it has read
    std::vector<record> records;  // the kinds, in order
    screen shown = screen(screen_pixels, 0);
    std::vector<std::vector<int>> tiles;  // of each tiles frame
    int whole_frames = 0;
    bool bad = false;
    std::unique_ptr<inflater> in;
    std::vector<std::uint8_t> inflated;

    // What came since the last call.
    std::string take() {
        std::string fresh;
        char buffer[4096];
        while (const std::size_t n = store->read(&seen, buffer, sizeof buffer)) fresh.append(buffer, n);
        decode(body.size(), fresh);
        body += fresh;
        return fresh;
    }
    void decode(std::size_t from, const std::string& fresh) {
        const std::string all = body + fresh;
        for (std::size_t at = from; at + record_header <= all.size();) {
            const std::size_t length = static_cast<std::uint8_t>(all[at + 1]) |
                                       static_cast<std::uint8_t>(all[at + 2]) << 8 |
                                       static_cast<std::uint8_t>(all[at + 3]) << 16;
            const auto kind = static_cast<record>(all[at]);
            records.push_back(kind);
            if (kind == record::stream_begins) in = std::make_unique<inflater>();
            if (kind == record::stream_begins || kind == record::stream_goes_on) {
                bad |= in == nullptr || !in->take(all.substr(at + record_header, length), &inflated);
                frames();
            }
            at += record_header + length;
        }
    }
    void frames() {
        long length = 0;
        while ((length = frame_length(inflated.data(), inflated.size())) > 0 &&
               inflated.size() >= static_cast<std::size_t>(length)) {
            const std::vector<std::uint8_t> frame(inflated.begin(), inflated.begin() + length);
            inflated.erase(inflated.begin(), inflated.begin() + length);
            bad |= !apply(frame, &shown);
            if (frame[0] == static_cast<std::uint8_t>(kind::whole)) ++whole_frames;
            else tiles.push_back(tiles_in(frame));
        }
        bad |= length < 0;
    }
    int count(record kind) const { return static_cast<int>(std::count(records.begin(), records.end(), kind)); }
};

// As the coding thread does when the store asks it for a new stream.
void publish(frame_store* store, const screen& s) {
    const int asked = streams_asked;
    store->publish(s);
    if (streams_asked != asked) store->begin_stream();
}

screen changed_in_tile(screen s, int tile) {
    const std::size_t at = static_cast<std::size_t>(tile / 80 * 16) * 640 + static_cast<std::size_t>(tile % 80 * 8);
    s[at] = static_cast<std::uint8_t>((s[at] + 1) % 16);
    return s;
}

const std::string opening = record_of(record::palette, std::string(48, '\x07'));

class FrameStore : public ::testing::Test {
protected:
    void SetUp() override {
        sleeps = 0;
        wakes = 0;
        streams_asked = 0;
        store.add_viewer(&reader.seen);
    }
    // Reads what is due, then lets the coding thread begin the stream that was asked for.
    std::string take(store_reader* r) {
        const int asked = streams_asked;
        std::string fresh = r->take();
        if (streams_asked != asked) {
            store.begin_stream();
            fresh += r->take();
        }
        return fresh;
    }
    frame_store store{opening, note_sleep, note_wake, note_stream_wanted};
    store_reader reader{&store};
};

TEST_F(FrameStore, ANewViewerGetsThePaletteTheWholeScreenThenTheChangesAndSleepsBetween) {
    EXPECT_EQ(take(&reader), opening);
    EXPECT_EQ(sleeps, 1) << "nothing more is due";
    EXPECT_EQ(streams_asked, 0) << "no stream before the first frame";
    screen s = random_screen(4);
    store.publish(s);
    EXPECT_EQ(wakes, 1);
    take(&reader);
    EXPECT_EQ(streams_asked, 1);
    EXPECT_EQ(reader.whole_frames, 1);
    EXPECT_EQ(reader.shown, s);
    s = changed_in_tile(s, 0);
    publish(&store, s);
    take(&reader);
    EXPECT_EQ(reader.tiles, std::vector<std::vector<int>>{{0}});
    EXPECT_EQ(reader.shown, s);
    const int wakes_before = wakes;
    publish(&store, s);
    EXPECT_EQ(wakes, wakes_before) << "the same screen again is no frame";
    store.keep_alive();
    EXPECT_EQ(take(&reader), record_of(record::keep_alive, ""));
    EXPECT_EQ(take(&reader), "") << "one keep-alive for each";
    EXPECT_FALSE(reader.bad);
    EXPECT_EQ(store.streams(), 1u);
}

// A stream's pieces follow on from each other: a second viewer that began at the same frame reads
// the same bytes, coded once; one that comes while the stream's beginning is kept joins it from
// there, and one that comes later gets a stream of its own.
TEST_F(FrameStore, ViewersShareAStreamWhileItsBeginningIsKept) {
    screen s = random_screen(5);
    publish(&store, s);
    store_reader same{&store};
    store.add_viewer(&same.seen);
    take(&reader);
    take(&same);
    for (int i = 1; i < static_cast<int>(frame_store::kept_pieces) - 1; ++i) publish(&store, s = changed_in_tile(s, i));
    store_reader late{&store};
    store.add_viewer(&late.seen);
    take(&reader);
    take(&same);
    take(&late);
    EXPECT_EQ(same.body, reader.body);
    EXPECT_EQ(late.body, reader.body) << "joined the stream from its beginning";
    EXPECT_EQ(streams_asked, 1);
    for (int i = 0; i < 3; ++i) publish(&store, s = changed_in_tile(s, 100 + i));
    store_reader later{&store};
    store.add_viewer(&later.seen);
    take(&later);
    EXPECT_EQ(streams_asked, 2) << "the first stream's beginning is gone";
    EXPECT_EQ(store.streams(), 2u);
    for (store_reader* r : {&reader, &same, &late}) take(r);
    for (const store_reader* r : {&reader, &same, &late, &later}) {
        EXPECT_EQ(r->shown, s);
        EXPECT_FALSE(r->bad);
        EXPECT_EQ(r->count(record::stream_begins), 1);
    }
    for (store_reader* r : {&same, &late, &later}) store.remove_viewer(&r->seen);
}

TEST_F(FrameStore, OneBehindTooLongBeginsANewStreamAndSeesTheScreenAsItIs) {
    screen s = random_screen(6);
    publish(&store, s);
    take(&reader);
    for (int i = 0; i < 20; ++i) publish(&store, s = changed_in_tile(s, i * 3));
    take(&reader);
    EXPECT_EQ(reader.count(record::stream_begins), 2) << "on the same connection";
    EXPECT_EQ(reader.whole_frames, 2);
    EXPECT_EQ(reader.shown, s);
    EXPECT_FALSE(reader.bad);
    publish(&store, s = changed_in_tile(s, 2399));
    take(&reader);
    EXPECT_EQ(reader.shown, s);
    EXPECT_EQ(store.frames_published(), 22u);
    EXPECT_EQ(store.streams(), 1u) << "the stream nobody follows is gone";
}

// Each stream costs a deflate per frame: beyond the most, the one with the fewest viewers is
// given up, and they begin anew with the youngest.
TEST_F(FrameStore, BeyondTheMostStreamsTheirViewersBeginAnewAndSeeTheScreen) {
    screen s = random_screen(7);
    std::vector<std::unique_ptr<store_reader>> readers;
    for (std::size_t group = 0; group <= frame_store::most_streams; ++group) {
        for (int i = 0; i < static_cast<int>(frame_store::kept_pieces); ++i) publish(&store, s = changed_in_tile(s, i));
        readers.push_back(std::make_unique<store_reader>(&store));
        store.add_viewer(&readers.back()->seen);
        take(readers.back().get());
        for (auto& r : readers) take(r.get());
    }
    take(&reader);
    EXPECT_EQ(store.streams(), frame_store::most_streams);
    publish(&store, s = changed_in_tile(s, 1234));
    int began_twice = 0;
    for (auto& r : readers) {
        take(r.get());
        EXPECT_EQ(r->shown, s);
        EXPECT_FALSE(r->bad);
        began_twice += r->count(record::stream_begins) == 2 ? 1 : 0;
    }
    EXPECT_EQ(began_twice, 1) << "the viewers of one stream only";
    for (auto& r : readers) store.remove_viewer(&r->seen);
}

TEST_F(FrameStore, TheLastFrameGoesOutBeforeTheEndAndNothingAfterIt) {
    screen s = random_screen(8);
    publish(&store, s);
    take(&reader);
    publish(&store, s = changed_in_tile(s, 2399));
    store.end();
    store.publish(random_screen(9));
    take(&reader);
    EXPECT_EQ(reader.tiles.back(), std::vector<int>{2399});
    EXPECT_EQ(reader.shown, s);
    EXPECT_EQ(reader.records.back(), record::end);
    EXPECT_TRUE(frame_store::finished(reader.seen));
    EXPECT_FALSE(store.wait_until_all_ended(std::chrono::milliseconds(0))) << "its stream is still open";
    store.remove_viewer(&reader.seen);
    EXPECT_TRUE(store.wait_until_all_ended(std::chrono::milliseconds(0)));
}

// What moves on the panel while it turns: a pointer round a still dial and a counter whose
// digits come again and again. Deflated against what came before, the frames take less than
// two thirds of the bytes of the same frames each deflated on its own.
TEST_F(FrameStore, FramesAgainstWhatCameBeforeTakeFewerBytes) {
    screen dial(screen_pixels);
    for (std::size_t i = 0; i < dial.size(); ++i) dial[i] = static_cast<std::uint8_t>(i % 640 < 320 ? 1 : 9);
    const screen glyphs = random_screen(10);  // ten digits of 8x16 pixels, from its first row of tiles
    const auto with_pointer = [&](int step) {
        screen s = dial;
        const double angle = step * 0.07;
        for (int r = 0; r < 150; ++r) {
            const int x = 320 + static_cast<int>(r * std::cos(angle)), y = 240 + static_cast<int>(r * std::sin(angle));
            s[static_cast<std::size_t>(y) * 640 + static_cast<std::size_t>(x)] = 14;
        }
        for (int place = 0; place < 2; ++place) {
            const int digit = place == 0 ? step / 10 % 10 : step % 10;
            for (int y = 0; y < 16; ++y) {
                for (int x = 0; x < 8; ++x) {
                    s[static_cast<std::size_t>(400 + y) * 640 + static_cast<std::size_t>(600 + place * 8 + x)] =
                        glyphs[static_cast<std::size_t>(y) * 640 + static_cast<std::size_t>(digit * 8 + x)];
                }
            }
        }
        return s;
    };
    publish(&store, with_pointer(0));
    take(&reader);
    const std::size_t at_start = reader.body.size();
    std::size_t alone = 0;
    screen before = with_pointer(0);
    for (int step = 1; step <= 60; ++step) {
        const screen s = with_pointer(step);
        deflater own;
        alone += own.piece(changed_tiles(before, s)).size() + record_header;
        publish(&store, s);
        take(&reader);
        before = s;
    }
    const std::size_t shared = reader.body.size() - at_start;
    EXPECT_EQ(reader.shown, before);
    EXPECT_LT(shared * 3, alone * 2) << shared << " bytes against " << alone;
}

TEST(FrameStoreWayOut, WaitsForViewersOnlyAsLongAsItSays) {
    frame_store store("", note_sleep, note_wake, note_stream_wanted);
    frame_store::viewer never_reads;
    store.add_viewer(&never_reads);
    store.end();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(store.wait_until_all_ended(std::chrono::milliseconds(50)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
