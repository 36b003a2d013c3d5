/*
 * Checks the reading of DVD information files through Dvd and DvdInfo on generated discs, with
 * libdvdread as an independent second reading. In the usual path, disc() supplies a volume, a Dvd
 * is built on it and parse() is called. parsed() then reduces the result to Seq values, which
 * expectSameSequences() compares with a table, another reading or the probe tool's JSON. Damage is
 * tested on a DiscCopy, whose files are patched, cut, removed or replaced by links before a reader
 * is built on the copy. Expected durations of damaged discs are sums of the chain seconds that
 * referenceCells() takes from the intact disc.
 */
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/ChildProcess.h"
#include "VideoInfo/BigEndianBinaryReader.h"
#include "VideoInfo/Dvd.h"
#include "VideoInfo/DvdInfo.h"
#include "support/BuildPaths.h"
#include "support/MediaFixtures.h"

using namespace korvel;

namespace fs = std::filesystem;

namespace {

struct Seq {
    // Runs with title set numbers in these tests: the mixed disc has three titles in two sets and
    // yields sequences 1 and 2, and the value serves as a key into the per-set seconds of
    // ReferenceCells.
    int titleNumber;
    double duration;
};

// libdvdread's reading of a disc's cells: per title set, the playback seconds of each
// program chain's cells in table order, and the seconds of the set's distinct cells (by VOB
// and cell id) together. It knows nothing of titles, chapters or sequences.
struct ReferenceCells {
    // Keyed by title set number from 1, while the vector counts from 0, so chain 1 of set 2 is
    // at(2)[0]. A set that could not be opened has no key, and at() on it throws.
    std::map<int, std::vector<double>> chainSeconds;
    std::map<int, double> distinctSeconds;
    bool widescreen = false;  // the last title set's aspect
};

// Returns empty maps when the disc or its manager file does not open, and skips title sets that do
// not open. Callers notice this through their size assertions or through at().
ReferenceCells referenceCells(const std::string& volume) {
    ReferenceCells out;
    dvd_reader_t* dvd = DVDOpen(volume.c_str());
    if (!dvd) return out;
    ifo_handle_t* vmg = ifoOpen(dvd, 0);
    if (!vmg) {
        DVDClose(dvd);
        return out;
    }
    // Each nibble is one decimal digit: 0x59 gives 5 * 10 + 9 = 59.
    auto bcd = [](uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); };
    auto seconds = [&](const dvd_time_t& time) {
        // The top two bits of the frame byte select the rate and the low six hold the frame count
        // in BCD. 0x45 means 25 frames per second and 5 frames, so 0.2 s. With neither bit set the
        // rate is 0 and the frames are left out, which also avoids dividing by zero.
        int rate = (time.frame_u & 0x80) ? 30 : (time.frame_u & 0x40) ? 25 : 0;
        return bcd(time.hour) * 3600 + bcd(time.minute) * 60 + bcd(time.second) +
               (rate ? bcd(time.frame_u & 0x3F) / double(rate) : 0);
    };
    for (int n = 1; n <= vmg->vmgi_mat->vmg_nr_of_title_sets; ++n) {
        ifo_handle_t* vts = ifoOpen(dvd, n);
        if (!vts) continue;
        out.widescreen = vts->vtsi_mat->vts_video_attr.display_aspect_ratio != 0;
        // Starts empty for each title set, because a VOB and cell id pair identifies a cell only
        // within its own set.
        std::set<std::pair<int, int>> used;
        for (int j = 0; j < vts->vts_pgcit->nr_of_pgci_srp; ++j) {
            const pgc_t* pgc = vts->vts_pgcit->pgci_srp[j].pgc;
            double chain = 0;
            for (int k = 0; k < pgc->nr_of_cells; ++k) {
                double cell = seconds(pgc->cell_playback[k].playback_time);
                chain += cell;
                // insert() reports whether the pair was new. A cell played by two chains therefore
                // adds to both chain sums but only once to the set's distinct seconds.
                if (used.insert({int(pgc->cell_position[k].vob_id_nr), int(pgc->cell_position[k].cell_nr)}).second)
                    out.distinctSeconds[n] += cell;
            }
            out.chainSeconds[n].push_back(chain);
        }
        ifoClose(vts);
    }
    // The information file handles were opened through dvd, so they are closed before it.
    ifoClose(vmg);
    DVDClose(dvd);
    return out;
}

// Call it after parse(). Dropping everything but number and duration lets a Dvd, the probe's JSON
// and a literal table be compared by the same helper.
std::vector<Seq> parsed(Dvd& dvd) {
    std::vector<Seq> out;
    for (const auto& s : dvd.sequences()) out.push_back({Dvd::titleNumberOf(s), Dvd::durationOf(s)});
    return out;
}

// The size assertion guards the indexing of expected below. A fatal failure leaves only this
// helper, so the calling test goes on to its next check or case.
void expectSameSequences(const std::vector<Seq>& actual, const std::vector<Seq>& expected, const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].titleNumber, expected[i].titleNumber) << what << " entry " << i;
        EXPECT_NEAR(actual[i].duration, expected[i].duration, 1e-9) << what << " entry " << i;
    }
}

// Uses EXPECT because gtest's fatal assertions need a function returning void. On failure the test
// is marked failed and the caller still receives an empty path.
std::string disc(const std::string& name) {
    std::string error;
    std::string path = MediaTestDisc(name, &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

// A copy of a disc's information files (the video objects are never read) to patch.
class DiscCopy {
public:
    explicit DiscCopy(const std::string& source) {
        // copy_file does not create parent folders, so the target folder has to exist first.
        fs::create_directories(dir_.path() / "VIDEO_TS");
        for (const auto& entry : fs::directory_iterator(fs::path(source) / "VIDEO_TS")) {
            auto ext = entry.path().extension();
            if (ext == ".IFO" || ext == ".BUP")
                fs::copy_file(entry.path(), dir_.path() / "VIDEO_TS" / entry.path().filename());
        }
    }
    std::string volume() const { return dir_.path().string(); }
    std::string file(const std::string& name) const { return (dir_.path() / "VIDEO_TS" / name).string(); }

    // Edits the bytes of an information file in place.
    struct Bytes {
        std::vector<uint8_t> b;
        // Numbers in these files are big-endian: the bytes 00 00 01 02 read as 258. at() throws on
        // an offset outside the file, so a wrong offset in a patch stops the test instead of
        // touching other memory.
        uint32_t u32(size_t at) const {
            return uint32_t(b.at(at)) << 24 | uint32_t(b.at(at + 1)) << 16 | uint32_t(b.at(at + 2)) << 8 | b.at(at + 3);
        }
        uint16_t u16(size_t at) const { return uint16_t(b.at(at) << 8 | b.at(at + 1)); }
        // Writes the highest byte first: i = 0 shifts by 24 and i = 3 by 0. It overwrites in place
        // and does not grow the file.
        void put32(size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) b.at(at + i) = uint8_t(v >> (24 - 8 * i));
        }
        void put16(size_t at, uint16_t v) {
            b.at(at) = uint8_t(v >> 8);
            b.at(at + 1) = uint8_t(v);
        }
        // Title set file: the first program chain's first byte.
        size_t chain(size_t j = 1) const {
            // The header stores table positions as sector numbers, hence the factor 2048. The
            // table has an 8-byte head and 8-byte entries whose last four bytes are the chain's
            // offset from the table start. j counts from 1: with the table at 4096, chain 2's
            // offset is read at 4096 + 16 + 4 = 4116.
            size_t table = size_t(u32(0xCC)) * 2048;
            return table + u32(table + 8 * j + 4);
        }
        size_t chapterTable() const { return size_t(u32(0xC8)) * 2048; }
    };
    // Reads the whole file, lets edit change or resize the bytes, and writes them back. The backup
    // of the same name is left as it was, so a reader may still turn to it unless the test deals
    // with it too.
    void patch(const std::string& name, const std::function<void(Bytes&)>& edit) {
        Bytes bytes{MediaReadFile(file(name))};
        edit(bytes);
        MediaWriteFile(file(name), bytes.b);
    }
    void remove(const std::string& name) { fs::remove(file(name)); }
    // Removes the backup of every information file that no longer matches it, so that the
    // reader has to cope with the damaged file itself.
    void removeBackupsOfDamagedFiles() {
        for (const char* stem : {"VIDEO_TS", "VTS_01_0", "VTS_02_0"}) {
            const std::string ifo = file(std::string(stem) + ".IFO"), bup = file(std::string(stem) + ".BUP");
            // An absent information file keeps its backup, which the case with backup files only
            // depends on. symlink_status looks at the link itself, so a link counts as present
            // whatever it points to.
            if (!fs::exists(bup) || !fs::exists(fs::symlink_status(ifo))) continue;
            // The link test comes first so that a link to a file whose reads fail is not read
            // here.
            if (fs::is_symlink(ifo) || MediaReadFile(ifo) != MediaReadFile(bup)) fs::remove(bup);
        }
    }

private:
    MediaTempDir dir_{"korvel-disc"};
};

TEST(DvdReaderTest, PlaybackTimesDecodeBcdAndTheFrameRateBits) {
    // In the BCD fields 0x10 is ten, so {00 00 10 45} is 10 s plus 5 frames at 25 per second, 10.2
    // s. 0xFF has two digits of 15 and gives 15 * 10 + 15 = 165. As a frame byte, 0xFF leaves 0x3F
    // after the rate bits, which is 3 * 10 + 15 = 45 frames.
    struct Case {
        uint8_t bytes[4];
        double seconds;
        int frameRate;
    } cases[] = {
        {{0x01, 0x02, 0x03, 0x85}, 3723 + 5.0 / 30, 30},
        {{0x00, 0x00, 0x10, 0x45}, 10.2, 25},
        {{0x00, 0x00, 0x10, 0x05}, 10, 0},
        {{0x00, 0x00, 0x00, 0xC7}, 7.0 / 30, 30},  // both rate bits: 30
        {{0x99, 0x59, 0x59, 0xFF}, 99 * 3600 + 59 * 60 + 59 + 45.0 / 30, 30},
        {{0xFF, 0xFF, 0xFF, 0x3F}, 165 * 3600 + 165 * 60 + 165, 0},  // digits are not checked
    };
    for (const auto& c : cases) {
        DvdTime t = DvdTime::initWithBytes(c.bytes);
        EXPECT_NEAR(t.totalSeconds(), c.seconds, 1e-9);
        EXPECT_EQ(t.frameRate, c.frameRate);
    }
}

// The discs' clips are known (A 1.0 s, B 0.7 s, C 1.2 s, D 0.8 s, E 0.6 s): each sequence
// lasts as long as the distinct clips of its title set, within a frame per clip of the
// encoder's rounding, and exactly as long as libdvdread reads the set's distinct cells.
TEST(DvdReaderTest, GeneratedDiscsLastAsLongAsTheirClips) {
    struct Expected {
        int titleNumber;
        double clipSeconds;
        // Scales the tolerance: two clips allow 2 / 25 = 0.08 s of difference.
        int clips;
    };
    struct Case {
        const char* disc;
        std::vector<Expected> sequences;
        bool widescreen;
    } cases[] = {
        {"mixed", {{1, 1.0 + 0.7, 2}, {2, 1.2, 1}}, true},
        {"shared", {{1, 1.0 + 0.7, 2}}, false},  // the second title replays A: counted once
        {"last43", {{1, 1.2, 1}, {2, 0.8, 1}}, false},
        {"ntsc169", {{1, 0.6, 1}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disc);
        std::string volume = disc(c.disc);
        ASSERT_FALSE(volume.empty());
        const ReferenceCells reference = referenceCells(volume);

        Dvd dvd(volume);
        dvd.parse();
        auto actual = parsed(dvd);
        // Must be fatal, since the loop below indexes the expected table by the actual size.
        ASSERT_EQ(actual.size(), c.sequences.size());
        for (size_t i = 0; i < actual.size(); ++i) {
            const Expected& e = c.sequences[i];
            EXPECT_EQ(actual[i].titleNumber, e.titleNumber);
            EXPECT_NEAR(actual[i].duration, e.clipSeconds, e.clips / 25.0);
            // The tight bound is possible because both readings add up the same stored cell times,
            // unlike the clip lengths, which the encoder rounds to frames.
            EXPECT_NEAR(actual[i].duration, reference.distinctSeconds.at(e.titleNumber), 1e-9);
        }
        EXPECT_EQ(dvd.widescreen(), c.widescreen);
        // Checks the table's flag against libdvdread as well, so a wrong expectation is not
        // mistaken for a reader error.
        EXPECT_EQ(reference.widescreen, c.widescreen);

        // Runs the probe tool as a separate process on the same volume. Its JSON has to repeat
        // what the in-process reading gave, within 1e-9 s.
        ChildProcess probe(korvel::test::probePath(), {"dvd", volume});
        auto result = probe.run();
        // Stops before the JSON parser, which would throw on the output of a failed run and hide
        // the tool's error text.
        ASSERT_TRUE(result.succeeded()) << result.standardError;
        auto json = nlohmann::json::parse(result.standardOutput);
        std::vector<Seq> fromTool;
        for (const auto& s : json.at("sequences")) fromTool.push_back({s.at("titleNumber"), s.at("duration")});
        expectSameSequences(fromTool, actual, std::string("probe ") + c.disc);
        EXPECT_EQ(json.at("widescreen").get<bool>(), c.widescreen);
    }
}

TEST(DvdReaderTest, StructureOfAGeneratedDisc) {
    // Titles are numbered across the disc and again within their set: the second title is number 2
    // of its set, while the third belongs to set 2.
    DvdInfo info(disc("mixed"));
    EXPECT_EQ(info.titleSetCount(), 2);
    EXPECT_EQ(info.titleCount(), 3);
    ASSERT_EQ(info.titles().size(), 3u);
    const Title& a = info.titles()[0];
    EXPECT_EQ(a.titleNumber(), 1);
    EXPECT_EQ(a.videoTitleSetNumber(), 1);
    EXPECT_EQ(a.titleNumberInVTS(), 1);
    EXPECT_EQ(a.chapterCount(), 2);
    ASSERT_EQ(a.chapters().size(), 2u);
    EXPECT_EQ(a.chapters()[1].programNumber, 2);
    EXPECT_EQ(a.chapters()[1].chapterNumber, 2u);
    ASSERT_TRUE(a.entryProgramChain());
    EXPECT_EQ(a.entryProgramChain()->programs().size(), 2u);
    EXPECT_EQ(info.titles()[1].titleNumberInVTS(), 2);
    EXPECT_EQ(info.titles()[2].videoTitleSetNumber(), 2);
    EXPECT_TRUE(info.widescreen());
}

TEST(DvdReaderTest, ObserversHearParsingAndEachAppendedSequence) {
    // The trailing slash is deliberate input. The name must still be the last folder's, although
    // filename() of a path ending in a slash is empty; that is why the expected name comes from
    // the path without it.
    Dvd dvd(disc("mixed") + "/");
    EXPECT_EQ(dvd.name(), fs::path(disc("mixed")).filename().string());
    EXPECT_FALSE(dvd.duration());
    std::vector<std::string> heard;
    // The observers read the Dvd's state inside the callback, so the recorded text proves that the
    // new value is already in place when they are called. "duration1" means that one sequence was
    // in the list by then.
    dvd.addObserver("isParsing", [&](const std::string& k) { heard.push_back(k + (dvd.isParsing() ? "=1" : "=0")); });
    dvd.addObserver("duration",
                    [&](const std::string& k) { heard.push_back(k + std::to_string(dvd.sequences().size())); });
    dvd.parse();
    EXPECT_EQ(heard, (std::vector<std::string>{"isParsing=1", "duration1", "duration2", "isParsing=0"}));
    // The two sequences last about 1.7 s and 1.2 s. Their sum of about 2.9 s is cut to whole
    // seconds, not rounded.
    EXPECT_EQ(dvd.duration(), "2 Seconds");
    EXPECT_NE(dvd.description().find(",isParsing=0,Widescreen=1"), std::string::npos) << dvd.description();
    // rfind with position 0 can match only at the start, so this is a prefix test. The path keeps
    // the slash it was given.
    EXPECT_EQ(dvd.description().rfind("Path=" + disc("mixed") + "/,Name=", 0), 0u) << dvd.description();
}

TEST(DvdReaderTest, PatchedAndDamagedInformationFiles) {
    const std::string mixed = disc("mixed");
    // Durations of the mixed disc's pieces as libdvdread reads their chains: set 1 title A,
    // title B; set 2 title C.
    const ReferenceCells reference = referenceCells(mixed);
    // These fatal checks protect the at() and index accesses that follow, and pin the layout that
    // the patches rely on: two chains in set 1 and one in set 2.
    ASSERT_EQ(reference.chainSeconds.size(), 2u);
    ASSERT_EQ(reference.chainSeconds.at(1).size(), 2u);
    ASSERT_EQ(reference.chainSeconds.at(2).size(), 1u);
    const double A = reference.chainSeconds.at(1)[0], B = reference.chainSeconds.at(1)[1],
                 C = reference.chainSeconds.at(2)[0];
    EXPECT_NEAR(A, 1.0, 1 / 25.0);
    EXPECT_NEAR(B, 0.7, 1 / 25.0);
    EXPECT_NEAR(C, 1.2, 1 / 25.0);

    // Each damage function edits a fresh copy of the mixed disc. The widescreen flag is expected
    // apart from the sequences: it can stay true with no sequence at all, as when only the title
    // table is out of reach.
    struct Case {
        const char* name;
        std::function<void(DiscCopy&)> damage;
        std::vector<Seq> expected;
        bool widescreen;
    } cases[] = {
        {"untouched", [](DiscCopy&) {}, {{1, A + B}, {2, C}}, true},
        {"title table entries 2 and 3 swapped: sets 1, 2, 1",
         [](DiscCopy& d) {
             d.patch("VIDEO_TS.IFO", [](DiscCopy::Bytes& f) {
                 size_t table = size_t(f.u32(0xC4)) * 2048 + 8;
                 // Title entries are 12 bytes and start 8 bytes into the table, which table
                 // already includes. Entry 2 is at +12 to +23 and entry 3 at +24 to +35. The
                 // expected list then has set 1 twice, because a new sequence begins whenever the
                 // set changes from one title to the next.
                 std::swap_ranges(f.b.begin() + long(table + 12), f.b.begin() + long(table + 24),
                                  f.b.begin() + long(table + 24));
             });
         },
         {{1, A}, {2, C}, {1, B}},
         true},
        {"title B's chain plays title A's cells: counted once",
         [](DiscCopy& d) {
             d.patch("VTS_01_0.IFO", [](DiscCopy::Bytes& f) {
                 size_t a = f.chain(1), b = f.chain(2);
                 // B's single cell becomes A's first cell.
                 size_t posA = a + f.u16(a + 0xEA), posB = b + f.u16(b + 0xEA);
                 // Copies only the 4-byte cell position, which holds the VOB and cell ids. B's own
                 // playback time stays in its chain, yet the expected total is A alone: the ids
                 // decide whether a cell was already counted.
                 std::copy_n(f.b.begin() + long(posA), 4, f.b.begin() + long(posB));
             });
         },
         {{1, A}, {2, C}},
         true},
        {"cell id 0xFF in set 2",
         [](DiscCopy& d) {
             // Byte 3 of a 4-byte cell position is the cell id. With 0xFF there, set 2 is expected
             // to give no sequence, not one of zero length.
             d.patch("VTS_02_0.IFO",
                     [](DiscCopy::Bytes& f) { f.b.at(f.chain(1) + f.u16(f.chain(1) + 0xEA) + 3) = 0xFF; });
         },
         {{1, A + B}},
         true},
        {"program numbers 0 and beyond the chain",
         [](DiscCopy& d) {
             d.patch("VTS_01_0.IFO", [](DiscCopy::Bytes& f) {
                 size_t t = f.chapterTable();
                 // The chapter table has an 8-byte head followed by one 4-byte offset per title. A
                 // chapter entry is a 16-bit chain number and then a 16-bit program number, so +2
                 // and +6 are the program numbers of title A's two chapters. With both invalid,
                 // only B remains in set 1.
                 size_t first = t + f.u32(t + 8);  // title 1's chapter entries
                 f.put16(first + 2, 0);
                 f.put16(first + 6, 77);
             });
         },
         {{1, B}, {2, C}},
         true},
        {"chapter names a missing chain",
         [](DiscCopy& d) {
             d.patch("VTS_02_0.IFO", [](DiscCopy::Bytes& f) {
                 size_t t = f.chapterTable();
                 // Overwrites the chain number of the first chapter. Set 2 has a single chain, so
                 // number 9 refers to nothing and the set drops out.
                 f.put16(t + f.u32(t + 8), 9);
             });
         },
         {{1, A + B}},
         true},
        {"program map that is 0, descending and beyond the cells",
         [](DiscCopy& d) {
             d.patch("VTS_01_0.IFO", [](DiscCopy::Bytes& f) {
                 // The map holds one byte per program, the number of its first cell counted from
                 // 1. Neither 0 nor 200 names a cell of this chain, so title A adds nothing.
                 size_t a = f.chain(1), map = a + f.u16(a + 0xE6);
                 f.b.at(map) = 0;
                 f.b.at(map + 1) = 200;
             });
         },
         {{1, B}, {2, C}},
         true},
        {"program map that falls back to an earlier cell: that program plays nothing",
         [](DiscCopy& d) {
             d.patch("VTS_01_0.IFO", [](DiscCopy::Bytes& f) {
                 size_t a = f.chain(1), map = a + f.u16(a + 0xE6);
                 // Program 1 would start at cell 2 and end before cell 1, which is an empty range,
                 // and program 2 goes back to an earlier cell. Title A is expected to add nothing.
                 f.b.at(map) = 2;
                 f.b.at(map + 1) = 1;
             });
         },
         {{1, B}, {2, C}},
         true},
        {"program map whose next entry lies beyond the cells: the program runs to the last cell",
         [](DiscCopy& d) {
             d.patch("VTS_01_0.IFO", [](DiscCopy::Bytes& f) {
                 size_t a = f.chain(1), map = a + f.u16(a + 0xE6);
                 // Only the second program's start is invalid. The first one runs on to the
                 // chain's last cell and covers the whole title, so the total is still A + B.
                 f.b.at(map + 1) = 200;
             });
         },
         {{1, A + B}, {2, C}},
         true},
        {"title table past the end",
         [](DiscCopy& d) { d.patch("VIDEO_TS.IFO", [](DiscCopy::Bytes& f) { f.put32(0xC4, 0xFFFFFFFF); }); },
         {},
         true},
        {"title count far beyond the file",
         [](DiscCopy& d) {
             // Overwrites the 16-bit count at the head of the title table with 65535. The expected
             // result is that of the untouched disc, so entries that are not really there must not
             // add anything.
             d.patch("VIDEO_TS.IFO", [](DiscCopy::Bytes& f) { f.put16(size_t(f.u32(0xC4)) * 2048, 0xFFFF); });
         },
         {{1, A + B}, {2, C}},
         true},
        {"chain and cell offsets past the end",
         [](DiscCopy& d) {
             d.patch("VTS_01_0.IFO", [](DiscCopy::Bytes& f) {
                 size_t table = size_t(f.u32(0xCC)) * 2048;
                 // Entry 1 of the chain table starts after the 8-byte head, and its offset is 4
                 // bytes further on. Chain 2 stays reachable, so its cell positions are broken
                 // separately below.
                 f.put32(table + 8 + 4, 0xFFFFFFF0);  // chain 1
                 size_t b = f.chain(2);
                 f.put16(b + 0xEA, 0xFFFF);  // chain 2's cell positions
             });
             d.patch("VTS_02_0.IFO", [](DiscCopy::Bytes& f) {
                 f.put32(0xC8, 0xFFFFFFFF);  // the chapter table
             });
         },
         {},
         true},
        {"chapter and chain counts beyond the file",
         [](DiscCopy& d) {
             d.patch("VTS_01_0.IFO", [](DiscCopy::Bytes& f) {
                 f.put16(f.chapterTable(), 0xFFFF);
                 // The second field of the table's head, after the count. Count, end field and
                 // chain count are all far too large here, while the real entries stay intact and
                 // must still be read in full.
                 f.put32(f.chapterTable() + 4, 0xFFFFFFFF);
                 f.put16(size_t(f.u32(0xCC)) * 2048, 0xFFFF);
             });
         },
         {{1, A + B}, {2, C}},
         true},
        {"truncated title set file",
         [](DiscCopy& d) {
             auto bytes = MediaReadFile(d.file("VTS_02_0.IFO"));
             // Keeps 768 bytes: the pointers at 0xC8 and 0xCC survive, but the tables they lead to
             // are cut off. The aspect is still expected from what is left, hence true without
             // sequence 2.
             bytes.resize(0x300);
             MediaWriteFile(d.file("VTS_02_0.IFO"), bytes);
         },
         {{1, A + B}},
         true},
        {"title set file cut inside its chain",
         [](DiscCopy& d) {
             DiscCopy::Bytes f{MediaReadFile(d.file("VTS_01_0.IFO"))};
             // Leaves 0x20 bytes of chain 1, which ends before its fields at 0xE6 and 0xEA. The
             // whole of set 1 is expected to be lost, title B included.
             f.b.resize(f.chain(1) + 0x20);
             MediaWriteFile(d.file("VTS_01_0.IFO"), f.b);
         },
         {{2, C}},
         true},
        {"empty manager file", [](DiscCopy& d) { MediaWriteFile(d.file("VIDEO_TS.IFO"), {}); }, {}, false},
        {"backup files only",
         [](DiscCopy& d) {
             // Leaves the backups as the only source. removeBackupsOfDamagedFiles() keeps them
             // because there is no information file to compare with.
             d.remove("VIDEO_TS.IFO");
             d.remove("VTS_01_0.IFO");
             d.remove("VTS_02_0.IFO");
         },
         {{1, A + B}, {2, C}},
         true},
        {"title set 2 missing",
         [](DiscCopy& d) { d.remove("VTS_02_0.IFO"), d.remove("VTS_02_0.BUP"); },
         {{1, A + B}},
         false},
        {"no manager file", [](DiscCopy& d) { d.remove("VIDEO_TS.IFO"), d.remove("VIDEO_TS.BUP"); }, {}, false},
    };
    // Files that open but fail every read, as a scratched disc's do: what was read stays,
    // the rest of the disc is still read.
    const std::string failing = MediaFailingFile();
    struct FailingCase {
        const char* name;
        const char* file;
        std::vector<Seq> expected;
        bool widescreen;
    } failingCases[] = {
        {"title set 2 fails to read", "VTS_02_0.IFO", {{1, A + B}}, false},
        {"title set 1 fails to read", "VTS_01_0.IFO", {{2, C}}, true},
        {"manager file fails to read", "VIDEO_TS.IFO", {}, false},
    };
    for (const auto& c : cases) {
        DiscCopy copy(mixed);
        c.damage(copy);
        // Has to run after the damage, because it finds damaged files by comparing them with their
        // backups, and before the parse, which could otherwise use those backups.
        copy.removeBackupsOfDamagedFiles();
        Dvd dvd(copy.volume());
        dvd.parse();
        expectSameSequences(parsed(dvd), c.expected, c.name);
        EXPECT_EQ(dvd.widescreen(), c.widescreen) << c.name;
        // No sequences means no duration at all, rather than a duration of zero.
        EXPECT_EQ(dvd.duration().has_value(), !c.expected.empty()) << c.name;
        EXPECT_FALSE(dvd.isParsing());
    }
    // GTEST_SKIP leaves the test at once, so it stands after the table cases, which need no such
    // file.
    if (failing.empty())
        GTEST_SKIP() << "no file here opens and then fails its reads; the read-failure cases did not run";
    for (const auto& c : failingCases) {
        DiscCopy copy(mixed);
        // create_symlink throws if the name already exists, so the original file has to go first.
        copy.remove(c.file);
        fs::create_symlink(failing, copy.file(c.file));
        copy.removeBackupsOfDamagedFiles();
        Dvd dvd(copy.volume());
        dvd.parse();
        expectSameSequences(parsed(dvd), c.expected, c.name);
        EXPECT_EQ(dvd.widescreen(), c.widescreen) << c.name;
        EXPECT_FALSE(dvd.isParsing()) << c.name;
    }
}

TEST(DvdReaderTest, ADamagedInformationFileGivesWayToItsBackup) {
    const std::string mixed = disc("mixed");
    Dvd intact(mixed);
    intact.parse();
    const auto expected = parsed(intact);
    ASSERT_EQ(expected.size(), 2u);
    // The minimum keeps the cut from lengthening a file that is already shorter than the requested
    // size.
    auto truncate = [](size_t size) { return [size](DiscCopy::Bytes& f) { f.b.resize(std::min(size, f.b.size())); }; };
    // The sectors holding the tables read back as zeros, as from a scratched disc.
    auto zeroTables = [](DiscCopy::Bytes& f) {
        for (size_t pointer : {size_t(0xC4), size_t(0xC8), size_t(0xCC)}) {
            size_t at = size_t(f.u32(pointer)) * 2048;
            // A pointer of 0 would lead to the header sector. Skipping it keeps the header, and
            // with it the pointers still to be read in this loop. Only the first 2048 bytes of
            // each table are cleared, and only if they lie wholly within the file.
            if (at > 0 && at + 2048 <= f.b.size()) std::fill_n(f.b.begin() + long(at), 2048, 0);
        }
    };
    auto zeroHeader = [](DiscCopy::Bytes& f) { std::fill_n(f.b.begin(), 2048, 0); };
    struct Case {
        const char* name;
        const char* file;
        std::function<void(DiscCopy::Bytes&)> damage;
    } cases[] = {
        {"title set file cut to 300 bytes", "VTS_01_0.IFO", truncate(300)},
        {"title set file with zeroed tables", "VTS_01_0.IFO", zeroTables},
        {"title set file with a zeroed header", "VTS_02_0.IFO", zeroHeader},
        {"manager file cut to 300 bytes", "VIDEO_TS.IFO", truncate(300)},
        {"manager file with zeroed tables", "VIDEO_TS.IFO", zeroTables},
        {"empty manager file", "VIDEO_TS.IFO", truncate(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiscCopy copy(mixed);
        // Unlike the test above, this one leaves the backup beside the damaged file, so each case
        // expects the complete result of the intact disc.
        copy.patch(c.file, c.damage);
        Dvd dvd(copy.volume());
        dvd.parse();
        expectSameSequences(parsed(dvd), expected, c.name);
        EXPECT_TRUE(dvd.widescreen());
    }
    // A file that opens but fails every read.
    const std::string failing = MediaFailingFile();
    if (failing.empty()) return;
    for (const char* file : {"VIDEO_TS.IFO", "VTS_01_0.IFO"}) {
        SCOPED_TRACE(file);
        DiscCopy copy(mixed);
        copy.remove(file);
        // The backup stays here too, so a read failure has to lead to it just as damaged content
        // does.
        fs::create_symlink(failing, copy.file(file));
        Dvd dvd(copy.volume());
        dvd.parse();
        expectSameSequences(parsed(dvd), expected, file);
    }
}

TEST(DvdReaderTest, ChainTableEntriesNamingOneOffsetShareOneReadChain) {
    const std::string mixed = disc("mixed");
    Dvd untouched(mixed);
    untouched.parse();
    const auto expected = parsed(untouched);
    ASSERT_EQ(expected.size(), 2u);

    // Title set 1's chain table rebuilt in a sector appended to the file: entry 1 names
    // title A's chain and entry 2 title B's, as before; every further entry names one of
    // the two again, alternately, each as a non-entry chain of its title.
    constexpr uint32_t kEntries = 998;
    DiscCopy copy(mixed);
    copy.patch("VTS_01_0.IFO", [&](DiscCopy::Bytes& f) {
        const size_t oldTable = size_t(f.u32(0xCC)) * 2048;
        ASSERT_EQ(f.u16(oldTable), 2);
        // The field at +4 holds the offset of the table's last byte, so the end is one past it.
        const size_t oldEnd = oldTable + f.u32(oldTable + 4) + 1;
        const std::vector<uint8_t> chains(f.b.begin() + long(oldTable), f.b.begin() + long(oldEnd));
        const uint8_t category[2] = {f.b.at(oldTable + 8), f.b.at(oldTable + 16)};
        const uint32_t offset[2] = {f.u32(oldTable + 12), f.u32(oldTable + 20)};
        // The high bit of the category marks an entry chain and the low seven bits give the title
        // within the set. The rebuilt table relies on chain 1 belonging to title 1 and chain 2 to
        // title 2.
        ASSERT_EQ(category[0] & 0x7F, 1);
        ASSERT_EQ(category[1] & 0x7F, 2);

        // Pads to a whole sector, because the pointer at 0xCC can only name sector starts: 5000
        // bytes would become (5000 + 2047) / 2048 = 3 sectors, or 6144 bytes.
        f.b.resize((f.b.size() + 2047) / 2048 * 2048);
        const size_t table = f.b.size();
        // 8 + 8 * 998 = 7992 bytes. Offsets count from the table start, and the old table is
        // copied whole behind the new entries, so adding this shift to an old offset finds the
        // same chain: 24 would become 8016.
        const uint32_t shift = 8 + 8 * kEntries;  // the old table's bytes follow the new entries
        f.b.resize(table + shift + chains.size());
        std::copy(chains.begin(), chains.end(), f.b.begin() + long(table + shift));
        f.put32(0xCC, uint32_t(table / 2048));
        f.put16(table, uint16_t(kEntries));
        f.put32(table + 4, uint32_t(shift + chains.size() - 1));
        for (uint32_t j = 1; j <= kEntries; ++j) {
            const size_t which = (j - 1) % 2, entry = table + 8 * j;
            // Entries 1 and 2 keep their category. Later ones lose the high bit, so each title
            // still has exactly one entry chain. Odd j repeats title A's chain and even j title
            // B's.
            f.b.at(entry) = j <= 2 ? category[which] : uint8_t(category[which] & 0x7F);
            f.put32(entry + 4, shift + offset[which]);
        }
    });

    Dvd dvd(copy.volume());
    dvd.parse();
    expectSameSequences(parsed(dvd), expected, "repeated chain offsets");

    DvdInfo info(copy.volume());
    ASSERT_GE(info.titles().size(), 2u);
    for (size_t t = 0; t < 2; ++t) {
        const Title& title = info.titles()[t];
        const auto& chains = title.programChains();
        // The 998 entries alternate between two titles, so each title gets 499.
        ASSERT_EQ(chains.size(), kEntries / 2) << "title " << t + 1;
        ASSERT_TRUE(title.entryProgramChain());
        EXPECT_EQ(title.entryProgramChain()->videoTitleSetIndex(), t + 1);
        const auto& first = chains.front();
        EXPECT_FALSE(first.cells().empty());
        for (size_t k = 0; k < chains.size(); ++k) {
            const auto& chain = chains[k];
            // Each entry keeps its own number; what the chain holds is read once.
            EXPECT_EQ(chain.videoTitleSetIndex(), uint32_t(t + 1 + 2 * k));
            // Compares addresses, not contents: equal copies would fail. With hundreds of entries
            // naming one offset, sharing keeps the memory and reading effort from growing with the
            // table.
            EXPECT_EQ(&chain.cells(), &first.cells());
            EXPECT_EQ(&chain.programs(), &first.programs());
            EXPECT_EQ(chain.playbackTime().totalSeconds(), first.playbackTime().totalSeconds());
        }
    }
    EXPECT_NE(&info.titles()[0].programChains().front().cells(), &info.titles()[1].programChains().front().cells());
}

TEST(DvdReaderTest, ProbeToolRefusesMissingAndNonDiscPaths) {
    MediaTempDir dir;
    // The first path does not exist; the second is an existing folder without a disc in it.
    for (const std::string& path : {dir / "gone", dir.path().string()}) {
        ChildProcess probe(korvel::test::probePath(), {"dvd", path});
        auto result = probe.run();
        // Separates a tool that could not be started from one that ran and refused the path with
        // status 1.
        EXPECT_TRUE(result.launched);
        EXPECT_EQ(result.exitStatus, 1) << path;
        EXPECT_NE(result.standardError.find(path), std::string::npos) << result.standardError;
        EXPECT_TRUE(result.standardOutput.empty());
    }
}

}  // namespace

// The information files may come from elsewhere than the volume's folder (bytes in memory
// here): the reading is the same, and the volume path is only the disc's name.
TEST(DvdReaderTest, InformationFilesServedFromMemoryReadAsFromTheFolder) {
    struct MemoryFiles : DvdFiles {
        std::map<std::string, std::vector<uint8_t>> files;
        // Mutable because open() is const but has to record the names it was asked for, including
        // those it does not have.
        mutable std::vector<std::string> opened;
        std::unique_ptr<BigEndianBinaryReader> open(std::string_view name) const override {
            opened.emplace_back(name);
            auto found = files.find(std::string(name));
            if (found == files.end()) return nullptr;
            // Hands out a pointer into the map's own bytes. The map is filled before parsing and
            // not changed afterwards, so that pointer stays valid throughout the reading.
            return std::make_unique<BigEndianBinaryReader>(found->second.data(), found->second.size());
        }
    };
    const std::string volume = disc("mixed");
    auto memory = std::make_shared<MemoryFiles>();
    // Only the information files are loaded. A request for a backup would get a null reader.
    for (const char* name : {"VIDEO_TS.IFO", "VTS_01_0.IFO", "VTS_02_0.IFO"})
        memory->files[name] = MediaReadFile(volume + "/VIDEO_TS/" + name);
    Dvd fromFolder(volume);
    fromFolder.parse();
    Dvd fromMemory("/nowhere/MIXED", memory);
    fromMemory.parse();
    expectSameSequences(parsed(fromMemory), parsed(fromFolder), "memory");
    EXPECT_EQ(fromMemory.widescreen(), fromFolder.widescreen());
    EXPECT_EQ(fromMemory.name(), "MIXED");
    EXPECT_EQ(memory->opened.front(), "VIDEO_TS.IFO");
}

// A disc has at most 99 titles: a title table that lists more is damage, and its entries past
// the 99th are not read, however many the file holds.
TEST(DvdReaderTest, TitleTableReadsNoMoreThanTheTitlesADiscMayHave) {
    const std::string mixed = disc("mixed");
    Dvd intact(mixed);
    intact.parse();
    DiscCopy copy(mixed);
    // Patches the backup in the same way, so that an undamaged title table cannot be taken from
    // there.
    for (const char* name : {"VIDEO_TS.IFO", "VIDEO_TS.BUP"})
        copy.patch(name, [](DiscCopy::Bytes& f) {
            const size_t table = size_t(f.u32(0xC4)) * 2048;
            // Makes room for all 500 entries, 8 + 500 * 12 = 6008 bytes from the table start,
            // without ever shortening the file. The reading then has to stop at the limit of 99
            // and not at the end of the data.
            f.b.resize(std::max(f.b.size(), table + 8 + 500 * 12), 0);
            f.put16(table, 500);
        });
    DvdInfo info(copy.volume());
    // titleCount() reports the number as stored, while titles() holds only the entries that were
    // read.
    EXPECT_EQ(info.titleCount(), 500);
    EXPECT_EQ(info.titles().size(), 99u);
    Dvd dvd(copy.volume());
    dvd.parse();
    expectSameSequences(parsed(dvd), parsed(intact), "500 titles listed");
}
