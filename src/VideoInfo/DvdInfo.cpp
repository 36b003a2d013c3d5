#include "VideoInfo/DvdInfo.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "VideoInfo/BigEndianBinaryReader.h"

namespace korvel {

namespace {

constexpr uint64_t kSectorSize = 2048;
// DVD-Video allows 99 title sets, 99 titles on the disc, 99 titles per set and 999 chapters
// per title. Higher counts in a file are damage; holding to these keeps every loop and list
// small whatever the file says.
constexpr uint16_t kMaxTitleSets = 99;
constexpr uint32_t kMaxTitles = 99;
constexpr uint32_t kMaxTitlesInSet = 99;
constexpr uint32_t kMaxChaptersPerTitle = 999;
// Chapters kept per title set: far beyond any real disc, small enough that a table whose
// titles all point at the same entries cannot make millions.
constexpr uint32_t kMaxChaptersPerTitleSet = 9999;
// Program chains kept per title set; many table entries may point at one chain.
constexpr uint32_t kMaxChainsPerTitleSet = 999;

constexpr uint64_t kChainHeaderSize = 0xEC;
constexpr uint64_t kCellPositionSize = 4;
constexpr uint64_t kCellPlaybackSize = 24;

// Big-endian fields of a table already read into memory.
uint16_t readBig16(const uint8_t* b) { return uint16_t(b[0] << 8 | b[1]); }
uint32_t readBig32(const uint8_t* b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

}  // namespace

// ---------------------------------------------------------------------------------------

DvdTime DvdTime::initWithBytes(const uint8_t b[4]) {
    DvdTime t;
    t.hour = getBcdValue(b[0]);
    t.minute = getBcdValue(b[1]);
    t.second = getBcdValue(b[2]);
    t.frames = getBcdValue(b[3] & 0x3F);
    t.frameRate = (b[3] & 0x80) ? 30 : (b[3] & 0x40) ? 25 : 0;
    return t;
}

double DvdTime::totalSeconds() const {
    double seconds = hour * 3600.0 + minute * 60.0 + second;
    if (frameRate != 0) seconds += double(frames) / frameRate;
    return seconds;
}

static DvdTime readTime(BigEndianBinaryReader& file) {
    uint8_t b[4] = {0, 0, 0, 0};
    file.readBytes(4, b);
    return DvdTime::initWithBytes(b);
}

void Cell::parsePosition(BigEndianBinaryReader& file) {
    VOBId = file.readUnsignedInt16();
    file.skip(1);
    cellId = file.readByte();
}

void Cell::parsePlayback(BigEndianBinaryReader& file) {
    file.skip(4);
    playbackTime = readTime(file);
    file.skip(16);
}

// ---------------------------------------------------------------------------------------

namespace {
// The content of a chain whose header is missing: shared by every such chain.
const std::shared_ptr<const ProgramChain::Content>& emptyChainContent() {
    static const auto empty = std::make_shared<const ProgramChain::Content>();
    return empty;
}
}  // namespace

ProgramChain::ProgramChain(uint32_t number) : videoTitleSetIndex_(number), content_(emptyChainContent()) {}

ProgramChain::ProgramChain(uint32_t number, std::shared_ptr<const Content> content)
    : videoTitleSetIndex_(number), content_(content ? std::move(content) : emptyChainContent()) {}

void ProgramChain::parseHeader(BigEndianBinaryReader& file) { content_ = parseContent(file); }

std::shared_ptr<const ProgramChain::Content> ProgramChain::parseContent(BigEndianBinaryReader& file) {
    const uint64_t base = file.position();
    if (base >= file.size() || file.size() - base < kChainHeaderSize)
        return emptyChainContent();  // no header: no programs
    auto content = std::make_shared<Content>();
    file.skip(2);
    uint8_t programCount = file.readByte();
    uint8_t cellCount = file.readByte();
    content->playbackTime = readTime(file);
    file.seek(base + 0xE6);
    uint64_t programMap = base + file.readUnsignedInt16();
    uint64_t cellPlayback = base + file.readUnsignedInt16();
    uint64_t cellPosition = base + file.readUnsignedInt16();

    // Only the cells whose two table entries both lie in the file are kept.
    auto fitting = [&](uint64_t table, uint64_t entrySize) -> uint64_t {
        if (table >= file.size()) return 0;
        return std::min<uint64_t>(cellCount, (file.size() - table) / entrySize);
    };
    size_t cells = size_t(std::min(fitting(cellPosition, kCellPositionSize), fitting(cellPlayback, kCellPlaybackSize)));
    content->cells.resize(cells);
    {
        // Both tables at once: a chain may have 255 cells, and a disc 999 chains per set.
        uint8_t positions[255 * kCellPositionSize];
        uint8_t playbacks[255 * kCellPlaybackSize];
        // Both fit in the file; one that shrank since it was sized reads as zeros, as the
        // fixed-width reads do.
        file.seek(cellPosition);
        const size_t gotPositions = file.readBytes(cells * kCellPositionSize, positions);
        std::fill(positions + gotPositions, positions + cells * kCellPositionSize, uint8_t(0));
        file.seek(cellPlayback);
        const size_t gotPlaybacks = file.readBytes(cells * kCellPlaybackSize, playbacks);
        std::fill(playbacks + gotPlaybacks, playbacks + cells * kCellPlaybackSize, uint8_t(0));
        for (size_t c = 0; c < cells; ++c) {
            Cell& cell = content->cells[c];
            cell.VOBId = readBig16(positions + c * kCellPositionSize);
            cell.cellId = positions[c * kCellPositionSize + 3];
            cell.playbackTime = DvdTime::initWithBytes(playbacks + c * kCellPlaybackSize + 4);
        }
    }

    // Program k runs from its first cell up to the first cell of program k + 1. A map entry
    // of 0, beyond the cells, or not above the one before it names no cells: its program
    // is kept (chapters count programs by place) but plays nothing.
    if (programMap >= file.size()) return content;
    file.seek(programMap);
    uint8_t map[255];
    const size_t mapSize = file.readBytes(programCount, map);
    content->programs.reserve(mapSize);
    // The highest first cell of the programs so far: programs that each start above it
    // never overlap, so the programs together hold each cell of the chain at most once.
    size_t highestFirst = 0;
    for (size_t k = 0; k < mapSize; ++k) {
        size_t first = map[k];
        size_t next = k + 1 < mapSize ? map[k + 1] : cells + 1;
        next = std::min(next, cells + 1);
        std::span<const Cell> programCells;
        if (first > highestFirst && first <= cells && next > first)
            programCells = std::span<const Cell>(content->cells).subspan(first - 1, next - first);
        highestFirst = std::max(highestFirst, first);
        content->programs.push_back(Program::initWithCells(programCells));
    }
    return content;
}

// ---------------------------------------------------------------------------------------

void Title::parseTT_SPRT(BigEndianBinaryReader& file) {
    file.skip(1);
    angleCount_ = file.readByte();
    chapterCount_ = file.readUnsignedInt16();
    file.skip(2);
    videoTitleSetNumber_ = file.readByte();
    titleNumberInVTS_ = file.readByte();
    vtsStartSector_ = file.readUnsignedInt32();
}

void Title::parseTT_SPRT(const uint8_t entry[12]) {
    angleCount_ = entry[1];
    chapterCount_ = uint16_t(entry[2] << 8 | entry[3]);
    videoTitleSetNumber_ = entry[6];
    titleNumberInVTS_ = entry[7];
    vtsStartSector_ = uint32_t(entry[8]) << 24 | uint32_t(entry[9]) << 16 | uint32_t(entry[10]) << 8 | entry[11];
}

void Title::addProgramChain(BigEndianBinaryReader& file, uint64_t start, bool isEntry, uint32_t number) {
    ProgramChainContents parsed;
    addProgramChain(file, start, isEntry, number, parsed);
}

void Title::addProgramChain(BigEndianBinaryReader& file, uint64_t start, bool isEntry, uint32_t number,
                            ProgramChainContents& parsed) {
    uint64_t saved = file.position();
    auto found = parsed.find(start);
    std::shared_ptr<const ProgramChain::Content> content;
    if (found != parsed.end()) {
        content = found->second;
    } else {
        file.seek(start);
        content = ProgramChain::parseContent(file);
        parsed.emplace(start, content);
    }
    if (isEntry) entryIndex_ = programChains_.size();
    programChains_.emplace_back(number, std::move(content));
    file.seek(saved);
}

// ---------------------------------------------------------------------------------------

namespace {
class FolderDvdFiles : public DvdFiles {
public:
    explicit FolderDvdFiles(std::string folder) : folder_(std::move(folder)) {}
    std::unique_ptr<BigEndianBinaryReader> open(std::string_view name) const override {
        auto file = std::make_unique<BigEndianBinaryReader>(folder_ + "/" + std::string(name));
        return file->isOpen() ? std::move(file) : nullptr;
    }

private:
    std::string folder_;
};
}  // namespace

std::shared_ptr<const DvdFiles> DvdFiles::inFolder(std::string videoTsPath) {
    return std::make_shared<FolderDvdFiles>(std::move(videoTsPath));
}

DvdInfo::DvdInfo(const std::string& volumePath) : DvdInfo(volumePath, nullptr) {}

DvdInfo::DvdInfo(const std::string& volumePath, std::shared_ptr<const DvdFiles> files)
    : videoTsPath_((std::filesystem::path(volumePath) / "VIDEO_TS").string()),
      files_(files ? std::move(files) : DvdFiles::inFolder(videoTsPath_)) {
    parse();
}

bool DvdInfo::tablesLookSound(BigEndianBinaryReader& file, bool manager) {
    try {
        // A table whose sector lies in the file and whose count is 1 to max, with room for
        // `entrySize` bytes per entry after an 8-byte header.
        auto table = [&](uint64_t pointer, uint32_t max, uint64_t entrySize) {
            file.seek(pointer);
            const uint64_t start = uint64_t(file.readUnsignedInt32()) * kSectorSize;
            if (file.shortRead() || start == 0 || start >= file.size() || file.size() - start < 8) return false;
            file.seek(start);
            const uint32_t count = file.readUnsignedInt16();
            if (file.shortRead() || count == 0 || count > max) return false;
            return file.size() - start >= 8 + uint64_t(count) * entrySize;
        };
        if (file.size() < kSectorSize) return false;
        file.seek(0);
        const std::string id = file.readStringOfLength(12);
        if (id != (manager ? "DVDVIDEO-VMG" : "DVDVIDEO-VTS")) return false;
        if (manager) return table(0xC4, kMaxTitles, 12);
        return table(0xC8, kMaxTitlesInSet, 4) && table(0xCC, kMaxChainsPerTitleSet, 8);
    } catch (const BinaryReadError&) { return false; }
}

std::unique_ptr<BigEndianBinaryReader> DvdInfo::openInformationFile(uint16_t titleSetNumber) const {
    // Built in place: this runs for every title set the manager claims, most of them absent
    // on a damaged disc, and building the names showed up in the profile.
    std::string longName;
    char name[] = "VIDEO_TS.IFO";
    if (titleSetNumber >= 100) {
        longName = fmt::format("VTS_{:02d}_0.IFO", titleSetNumber);
    } else if (titleSetNumber != 0) {
        std::memcpy(name, "VTS_00_0", 8);
        name[4] = char('0' + titleSetNumber / 10);
        name[5] = char('0' + titleSetNumber % 10);
    }
    char* const nameBytes = longName.empty() ? name : longName.data();
    const std::string_view fileName(nameBytes, longName.empty() ? sizeof name - 1 : longName.size());
    // The IFO unless its tables are damaged and its backup's are sound; then the backup,
    // which a disc carries for just that case. Neither sound: whichever opens, read as far
    // as it goes.
    std::unique_ptr<BigEndianBinaryReader> first;
    for (const char* extension : {"IFO", "BUP"}) {
        std::memcpy(nameBytes + fileName.size() - 3, extension, 3);
        auto file = files_->open(fileName);
        if (!file || !file->isOpen()) continue;
        const bool sound = tablesLookSound(*file, titleSetNumber == 0);
        file->seek(0);
        file->clearShortRead();
        if (sound) return file;
        if (!first) first = std::move(file);
    }
    return first;
}

std::optional<bool> DvdInfo::titleSetWidescreen(uint16_t titleSetNumber) const {
    auto found = titleSetWidescreen_.find(titleSetNumber);
    if (found == titleSetWidescreen_.end()) return std::nullopt;
    return found->second;
}

Title* DvdInfo::titleFor(uint8_t titleSet, uint8_t titleInSet) {
    if (titleSet >= kIndexedTitleSets || titleInSet >= kIndexedTitlesInSet) return nullptr;
    const uint8_t entry = titleIndex_[size_t(titleSet) * kIndexedTitlesInSet + titleInSet];
    return entry == 0 ? nullptr : &titles_[entry - 1];
}

void DvdInfo::parse() {
    auto file = openInformationFile(0);
    if (!file) return;
    try {
        file->seek(0x3E);
        titleSetCount_ = file->readUnsignedInt16();
        file->seek(0xC4);
        uint64_t titleTable = uint64_t(file->readUnsignedInt32()) * kSectorSize;
        if (file->shortRead()) return;
        if (titleTable < file->size()) {
            file->seek(titleTable);
            readTT_SPRT(*file);
        }
    } catch (const BinaryReadError&) {
        // A manager file that cannot be read leaves the titles read so far.
    }
    for (uint16_t n = 1; n <= std::min(titleSetCount_, kMaxTitleSets); ++n) {
        try {
            readVTS(n);
        } catch (const BinaryReadError&) {
            // That title set's remaining tables are lost; the others are still read.
        }
    }
}

void DvdInfo::readTT_SPRT(BigEndianBinaryReader& file) {
    titleCount_ = file.readUnsignedInt16();
    file.skip(6);
    // Only the entries that lie whole in the file, and no more than the 99 a disc may have:
    // a longer table is damage, and its entries beyond are not read.
    uint64_t entries = std::min<uint64_t>({titleCount_, file.remaining() / 12, kMaxTitles});
    titles_.reserve(titles_.size() + size_t(entries));
    if (!titleIndex_ && entries > 0) titleIndex_.reset(new uint8_t[kIndexedTitleSets * kIndexedTitlesInSet]());
    uint8_t table[kMaxTitles * 12];
    // A file that shrank since it was sized reads as zeros, as the fixed-width reads do.
    const size_t got = file.readBytes(size_t(entries * 12), table);
    std::fill(table + got, table + entries * 12, uint8_t(0));
    for (uint64_t t = 1; t <= entries; ++t) {
        Title title{uint16_t(t)};
        title.parseTT_SPRT(table + (t - 1) * 12);
        const uint8_t set = title.videoTitleSetNumber(), inSet = title.titleNumberInVTS();
        if (set < kIndexedTitleSets && inSet < kIndexedTitlesInSet) {
            uint8_t& entry = titleIndex_[size_t(set) * kIndexedTitlesInSet + inSet];
            if (entry == 0 && titles_.size() < 255) entry = uint8_t(titles_.size() + 1);
        }
        titles_.push_back(std::move(title));
    }
}

void DvdInfo::readVTS(uint16_t n) {
    auto owned = openInformationFile(n);
    if (!owned) return;
    BigEndianBinaryReader& file = *owned;
    if (file.size() <= 0x200) return;  // no header: nothing of this title set

    file.seek(0xC8);
    uint64_t chapterTable = uint64_t(file.readUnsignedInt32()) * kSectorSize;
    uint64_t chainTable = uint64_t(file.readUnsignedInt32()) * kSectorSize;
    file.seek(0x200);
    // Either aspect-ratio bit set means 16:9; the last title set read decides.
    widescreen_ = (file.readByte() & 0x0C) != 0;
    titleSetWidescreen_[n] = widescreen_;

    const uint8_t setNumber = uint8_t(n);
    // Without a title of the manager's table no entry could be kept.
    if (!titleIndex_) return;

    // Chapter table.
    if (chapterTable < file.size() && file.size() - chapterTable >= 8) {
        const uint64_t B = chapterTable;
        file.seek(B);
        uint32_t titleCount = std::min<uint32_t>(file.readUnsignedInt16(), kMaxTitlesInSet);
        file.skip(2);
        const uint64_t end = B + file.readUnsignedInt32();
        uint32_t kept = 0;
        uint64_t starts[kMaxTitlesInSet];
        size_t startCount = 0;
        {
            uint8_t pointers[kMaxTitlesInSet * 4];
            const size_t got =
                file.readBytes(size_t(std::min<uint64_t>(titleCount, file.remaining() / 4) * 4), pointers);
            for (size_t at = 0; at + 4 <= got; at += 4) starts[startCount++] = B + readBig32(pointers + at);
        }
        // A title's entries run from its pointer up to the next title's pointer, the table's
        // end or the file's end, whichever comes first (at least one entry, when the file
        // holds one), and to 999 chapters.
        uint8_t entries[kMaxChaptersPerTitle * 4];
        for (size_t t = 0; t < startCount && kept < kMaxChaptersPerTitleSet; ++t) {
            // Entries of a title the manager does not list, or beyond the limit, are never
            // kept: they are not read either.
            Title* title = titleFor(setNumber, uint8_t(t + 1));
            if (!title) continue;
            const uint64_t start = starts[t];
            uint64_t count = std::min<uint64_t>({kMaxChaptersPerTitle, kMaxChaptersPerTitleSet - kept,
                                                 start < file.size() ? (file.size() - start) / 4 : 0});
            // The entries stop where the next title's start falls on an entry's end...
            if (t + 1 < startCount && starts[t + 1] > start && (starts[t + 1] - start) % 4 == 0)
                count = std::min(count, (starts[t + 1] - start) / 4);
            // ...and after the entry that reaches the table's end.
            count = std::min(count, end > start ? (end - start + 3) / 4 : 1);
            if (count == 0) continue;
            file.seek(start);
            const size_t got = file.readBytes(size_t(count * 4), entries);
            title->reserveChapters(got / 4);
            for (size_t at = 0; at + 4 <= got; at += 4) {
                title->addChapter(Chapter::initWithPGCNumber(readBig16(entries + at), readBig16(entries + at + 2),
                                                             uint32_t(at / 4 + 1)));
                ++kept;
            }
        }
    }

    // Program chain table.
    if (chainTable < file.size() && file.size() - chainTable >= 8) {
        const uint64_t P = chainTable;
        file.seek(P);
        // DVD-Video allows 999 chains in the table; entries beyond are damage, not read.
        uint32_t chainCount = std::min<uint32_t>(file.readUnsignedInt16(), kMaxChainsPerTitleSet);
        file.skip(6);
        // Only the entries that lie whole in the file; read at once, as the chains they
        // point at move the file's position.
        uint8_t table[kMaxChainsPerTitleSet * 8];
        const size_t tableSize =
            file.readBytes(size_t(std::min<uint64_t>(chainCount, file.remaining() / 8) * 8), table);
        // Entries naming one offset share the chain read for the first of them.
        ProgramChainContents parsed;
        for (size_t at = 0; at + 8 <= tableSize; at += 8) {
            const uint8_t category = table[at];
            const uint64_t offset = readBig32(table + at + 4);
            Title* title = titleFor(setNumber, category & 0x7F);
            if (!title) continue;
            title->addProgramChain(file, P + offset, (category & 0x80) != 0, uint32_t(at / 8 + 1), parsed);
        }
    }
}

}  // namespace korvel
