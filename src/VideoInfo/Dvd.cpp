#include "VideoInfo/Dvd.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "Utils/Duration.h"
#include "VideoInfo/DvdInfo.h"

namespace korvel {

namespace {

std::string lastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// The cells already counted, as (title set, VOB id, cell id) packed into 32 bits: a set
// without an allocation per cell, as a damaged disc's chapters may name millions of them.
class UsedCells {
public:
    // Whether the cell was new (and is now used).
    bool insert(uint8_t titleSet, uint16_t vobId, uint8_t cellId) {
        const uint32_t key = uint32_t(titleSet) << 24 | uint32_t(vobId) << 8 | cellId;
        if ((count_ + 1) * 2 > slots_.size()) grow();
        for (size_t at = slot(key);; at = (at + 1) & (slots_.size() - 1)) {
            if (slots_[at] == key) return false;
            if (slots_[at] == kEmpty) {
                slots_[at] = key;
                ++count_;
                return true;
            }
        }
    }

private:
    // Cell id 0xFF ends a chapter and is never counted, so no key is this one.
    static constexpr uint32_t kEmpty = 0xFFFFFFFF;
    size_t slot(uint32_t key) const { return (key * 0x9E3779B1u >> 8) & (slots_.size() - 1); }
    void grow() {
        std::vector<uint32_t> old(std::max<size_t>(64, slots_.size() * 2), kEmpty);
        old.swap(slots_);
        for (uint32_t key : old)
            if (key != kEmpty) {
                size_t at = slot(key);
                while (slots_[at] != kEmpty) at = (at + 1) & (slots_.size() - 1);
                slots_[at] = key;
            }
    }

    std::vector<uint32_t> slots_;
    size_t count_ = 0;
};

}  // namespace

Dvd::Dvd(std::string path, std::shared_ptr<const DvdFiles> files)
    : path_(std::move(path)), name_(lastComponent(path_)), files_(std::move(files)) {}

void Dvd::setIsParsing(bool parsing) {
    isParsing_ = parsing;
    didChange("isParsing");
}

std::vector<DvdSequence> Dvd::sequences() const {
    MutexLock lock(mutex_);
    return sequences_;
}

int Dvd::titleNumberOf(const DvdSequence& sequence) { return int(sequence[kTitleNumberKey].intOr(0)); }
double Dvd::durationOf(const DvdSequence& sequence) { return sequence[kDurationKey].doubleOr(0); }

std::optional<std::string> Dvd::duration() const {
    MutexLock lock(mutex_);
    if (sequences_.empty()) return std::nullopt;
    double total = 0;
    for (const auto& s : sequences_) total += durationOf(s);
    return Duration::durationString(total);
}

std::string Dvd::description() const {
    Array list;
    for (auto& s : sequences()) list.push_back(Value(s));
    return fmt::format("Path={},Name={},Sequences={},isParsing={},Widescreen={}", path_, name_,
                       Value(std::move(list)).description(), isParsing_ ? 1 : 0, widescreen_ ? 1 : 0);
}

void Dvd::appendSequence(int titleNumber, double duration) {
    {
        MutexLock lock(mutex_);
        sequences_.push_back(DvdSequence{{kTitleNumberKey, titleNumber}, {kDurationKey, duration}});
    }
    didChange(kDurationKey);
}

void Dvd::parse() {
    setIsParsing(true);
    DvdInfo info(path_, files_);
    widescreen_ = info.widescreen();

    // (title set, VOB id, cell id) of every cell already counted, over the whole disc.
    UsedCells used;
    int openSet = 0;
    double openDuration = 0;
    int countedChapters = 0;
    auto close = [&] {
        if (countedChapters > 0) appendSequence(openSet, openDuration);
        countedChapters = 0;
        openDuration = 0;
    };

    std::vector<std::pair<uint32_t, const ProgramChain*>> chains;
    auto byNumber = [](const auto& a, const auto& b) { return a.first < b.first; };
    for (const Title& title : info.titles()) {
        const int n = title.videoTitleSetNumber();
        if (n != openSet) close();
        openSet = n;
        // The title's first chain of each number.
        // Sorted by number, stable so that the first of equal numbers is found.
        chains.clear();
        for (const auto& c : title.programChains()) chains.emplace_back(c.videoTitleSetIndex(), &c);
        if (!std::is_sorted(chains.begin(), chains.end(), byNumber))
            std::stable_sort(chains.begin(), chains.end(), byNumber);
        for (const Chapter& chapter : title.chapters()) {
            auto found = std::lower_bound(chains.begin(), chains.end(), uint32_t(chapter.programChainNumber),
                                          [](const auto& entry, uint32_t k) { return entry.first < k; });
            if (found == chains.end() || found->first != chapter.programChainNumber) continue;
            const ProgramChain* chain = found->second;
            if (chapter.programNumber == 0 || chapter.programNumber > chain->programs().size()) continue;
            const Program& program = chain->programs()[chapter.programNumber - 1];
            // A program whose map entry named no cells plays nothing: not a chapter to count.
            if (program.cells.empty()) continue;
            bool skipped = false;
            double seconds = 0;
            for (const Cell& cell : program.cells) {
                if (cell.cellId == 0xFF) {
                    skipped = true;
                    break;
                }
                // Cells added before a skip stay used.
                if (!used.insert(uint8_t(n), cell.VOBId, cell.cellId)) {
                    skipped = true;
                    break;
                }
                seconds += cell.playbackTime.totalSeconds();
            }
            if (skipped) continue;
            openDuration += seconds;
            ++countedChapters;
        }
    }
    close();
    setIsParsing(false);
}

}  // namespace korvel
