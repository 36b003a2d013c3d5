#pragma once
// The structure of a DVD-Video disc as its information files tell it: the title table of
// VIDEO_TS.IFO and, of each title set's VTS_nn_0.IFO, the chapter table, the program chain
// table with each chain's programs and cells, and the video attributes. The video object
// files are never opened.
//
// Every number in these files comes from a disc that may be damaged or made to harm: each
// offset and count is checked against the file's size, each list is bounded by what the
// file can hold, and whatever contradicts itself is dropped rather than followed.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvel {

class BigEndianBinaryReader;

// Where the information files of a disc's VIDEO_TS folder are read from: the folder itself,
// or whatever a test or a fuzzer serves. Implementations are safe to call from any thread.
class DvdFiles {
public:
    virtual ~DvdFiles() = default;
    // The file of that name in VIDEO_TS ("VTS_01_0.IFO"), open for reading; nullptr when it
    // does not open.
    virtual std::unique_ptr<BigEndianBinaryReader> open(std::string_view name) const = 0;
    // The files of the VIDEO_TS folder at that path on disk.
    static std::shared_ptr<const DvdFiles> inFolder(std::string videoTsPath);
};

// A 4-byte playback time: hours, minutes, seconds in BCD, frames in BCD in the low six bits
// of the last byte, whose two high bits give the frame rate (11 or 10: 30, 01: 25).
struct DvdTime {
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
    uint8_t frames = 0;
    uint8_t frameRate = 0;

    DvdTime() = default;
    static DvdTime initWithBytes(const uint8_t bytes[4]);
    static uint8_t getBcdValue(uint8_t byte) { return uint8_t((byte >> 4) * 10 + (byte & 0x0F)); }
    double totalSeconds() const;
};

struct Cell {
    uint16_t VOBId = 0;
    uint8_t cellId = 0;
    DvdTime playbackTime;

    void parsePosition(BigEndianBinaryReader& file);
    void parsePlayback(BigEndianBinaryReader& file);
};

struct Program {
    // A view of the program's run of its chain's cells, valid as long as the chain's content
    // (ProgramChain::Content) is: a chain may have 255 programs, a title set 999 chains.
    std::span<const Cell> cells;
    static Program initWithCells(std::span<const Cell> cells) { return Program{cells}; }
};

class ProgramChain {
public:
    // What the chain's header and tables say. Entries of a title set's chain table that
    // point at the same offset share one of these, so repeating an entry costs no more
    // than its number.
    // Not copied: its programs view its own cells.
    struct Content {
        Content() = default;
        Content(const Content&) = delete;
        Content& operator=(const Content&) = delete;

        DvdTime playbackTime;
        std::vector<Program> programs;
        std::vector<Cell> cells;
    };

    explicit ProgramChain(uint32_t number);
    ProgramChain(uint32_t number, std::shared_ptr<const Content> content);
    // Reads the header at the file's position, then the cell tables and the program map.
    void parseHeader(BigEndianBinaryReader& file);
    // The same reading, into content that chains may share.
    static std::shared_ptr<const Content> parseContent(BigEndianBinaryReader& file);

    uint32_t videoTitleSetIndex() const { return videoTitleSetIndex_; }
    const DvdTime& playbackTime() const { return content_->playbackTime; }
    const std::vector<Program>& programs() const { return content_->programs; }
    const std::vector<Cell>& cells() const { return content_->cells; }
    const std::shared_ptr<const Content>& content() const { return content_; }

private:
    uint32_t videoTitleSetIndex_;
    std::shared_ptr<const Content> content_;  // never null
};

// The chain contents already read from one title set's file, by absolute offset.
using ProgramChainContents = std::unordered_map<uint64_t, std::shared_ptr<const ProgramChain::Content>>;

struct Chapter {
    uint16_t programChainNumber = 0;
    uint16_t programNumber = 0;
    uint32_t chapterNumber = 0;
    static Chapter initWithPGCNumber(uint16_t pgc, uint16_t program, uint32_t chapter) {
        return Chapter{pgc, program, chapter};
    }
};

class Title {
public:
    explicit Title(uint16_t titleNumber) : titleNumber_(titleNumber) {}
    // Reads one 12-byte title table entry at the file's position.
    void parseTT_SPRT(BigEndianBinaryReader& file);
    // The same from the entry's 12 bytes already read.
    void parseTT_SPRT(const uint8_t entry[12]);
    bool isVtsTitle(uint8_t titleSet, uint8_t titleInSet) const {
        return videoTitleSetNumber_ == titleSet && titleNumberInVTS_ == titleInSet;
    }
    void addChapter(const Chapter& chapter) { chapters_.push_back(chapter); }
    // Room for count more chapters, when a table is about to add them.
    void reserveChapters(size_t count) { chapters_.reserve(chapters_.size() + count); }
    // Reads the chain at start (an absolute offset) and keeps it; the file's position is
    // restored afterwards.
    void addProgramChain(BigEndianBinaryReader& file, uint64_t start, bool isEntry, uint32_t number);
    // The same, reusing the content of a chain at start already read from this file and
    // recording a newly read one in parsed.
    void addProgramChain(BigEndianBinaryReader& file, uint64_t start, bool isEntry, uint32_t number,
                         ProgramChainContents& parsed);

    uint16_t titleNumber() const { return titleNumber_; }
    uint8_t angleCount() const { return angleCount_; }
    uint16_t chapterCount() const { return chapterCount_; }
    uint8_t videoTitleSetNumber() const { return videoTitleSetNumber_; }
    uint8_t titleNumberInVTS() const { return titleNumberInVTS_; }
    uint32_t vtsStartSector() const { return vtsStartSector_; }
    const std::vector<Chapter>& chapters() const { return chapters_; }
    const std::vector<ProgramChain>& programChains() const { return programChains_; }
    // The chain the table marks as the title's entry (the last so marked); nullptr when none
    // is. Valid while the title is alive and no chain is added.
    const ProgramChain* entryProgramChain() const { return entryIndex_ ? &programChains_[*entryIndex_] : nullptr; }

private:
    uint16_t titleNumber_;
    uint8_t angleCount_ = 0;
    uint16_t chapterCount_ = 0;
    uint8_t videoTitleSetNumber_ = 0;
    uint8_t titleNumberInVTS_ = 0;
    uint32_t vtsStartSector_ = 0;
    std::vector<Chapter> chapters_;
    // By value: a chain is its number and a shared pointer to what it holds.
    std::vector<ProgramChain> programChains_;
    std::optional<size_t> entryIndex_;
};

class DvdInfo {
public:
    // Joins "VIDEO_TS" to the volume path and reads every information file at once.
    explicit DvdInfo(const std::string& volumePath);
    // The same, reading the files from files (the volume path only names the disc).
    DvdInfo(const std::string& volumePath, std::shared_ptr<const DvdFiles> files);

    const std::string& videoTsPath() const { return videoTsPath_; }
    const std::vector<Title>& titles() const { return titles_; }
    uint16_t titleSetCount() const { return titleSetCount_; }
    uint16_t titleCount() const { return titleCount_; }
    bool widescreen() const { return widescreen_; }
    // Whether title set n's own video attributes say 16:9; nothing when its information
    // file gave none. Title sets of one disc may differ.
    std::optional<bool> titleSetWidescreen(uint16_t titleSetNumber) const;

    // The steps of the reading.
    void parse();
    void readTT_SPRT(BigEndianBinaryReader& file);
    void readVTS(uint16_t titleSetNumber);

    // The information file of the manager (0) or of title set n: the IFO, else its BUP
    // (when the IFO does not open, or its tables fail the checks below and the BUP's pass);
    // nothing when neither opens.
    std::unique_ptr<BigEndianBinaryReader> openInformationFile(uint16_t titleSetNumber) const;
    // The checks: at least one sector, the file's identifier, and its tables (the title table
    // of the manager; the chapter and program chain tables of a title set) in the file with
    // a count of 1 up to what DVD-Video allows. A truncated file, zeroed sectors or reads
    // that fail do not pass.
    static bool tablesLookSound(BigEndianBinaryReader& file, bool manager);

private:
    // Only once the title table made the index (readVTS looks first).
    Title* titleFor(uint8_t titleSet, uint8_t titleInSet);

    std::string videoTsPath_;
    std::shared_ptr<const DvdFiles> files_;
    std::vector<Title> titles_;
    // (title set, title number in the set) → the first title of the table with them.
    // Title sets 0..99 by title in set 0..127, the only pairs a title set's tables can name:
    // one more than the index in titles_ of the first title listed under the pair, 0 for
    // none (a byte: the title table is read to 99 titles at most). A flat table: the chapter
    // and chain tables look a title up for every entry.
    static constexpr size_t kIndexedTitleSets = 100;
    static constexpr size_t kIndexedTitlesInSet = 128;
    std::unique_ptr<uint8_t[]> titleIndex_;
    uint16_t titleSetCount_ = 0;
    uint16_t titleCount_ = 0;
    bool widescreen_ = false;
    std::map<uint16_t, bool> titleSetWidescreen_;
};

}  // namespace korvel
