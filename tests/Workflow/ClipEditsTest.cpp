// The clip edits over a real store: random sequences of splits, combines, deletes, undos and
// redos checked after every step against a plain model of the clip list, and the coach's
// report of an undo that left overlapping clips.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Data/ClipSpan.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Platform/RunLoop.h"
#include "Workflow/ClipEdits.h"
#include "support/StoreFixture.h"

using namespace korvel;

namespace {

// The window's undo history, reduced to its two stacks: a refused turn drops its entry.
class StackHistory : public ClipEditHistory {
public:
    struct Entry {
        std::string name;
        Turn undo, redo;
    };
    void recordEdit(const std::string& name, Turn undo, Turn redo) override {
        // A new edit makes the undone ones unreachable, as their turns were recorded against a
        // clip list that no longer exists.
        redos.clear();
        undos.push_back({name, std::move(undo), std::move(redo)});
    }
    // What the turn returned; none when there was nothing to turn.
    std::optional<bool> undo() { return turn(undos, redos, &Entry::undo); }
    // Mirrors undo with the stacks swapped. An empty optional means that there was nothing to
    // turn, false that the turn refused.
    std::optional<bool> redo() { return turn(redos, undos, &Entry::redo); }
    std::vector<Entry> undos, redos;

private:
    // Serves both directions; the member pointer picks which of the entry's two functions runs. An
    // entry that succeeds moves to the other stack, ready for the opposite turn. One that answers
    // false has already left its stack and is destroyed here, so a refused turn cannot be tried
    // again.
    static std::optional<bool> turn(std::vector<Entry>& from, std::vector<Entry>& to, Turn Entry::*direction) {
        if (from.empty()) return std::nullopt;
        Entry entry = std::move(from.back());
        from.pop_back();
        bool done = (entry.*direction)();
        if (done) to.push_back(std::move(entry));
        return done;
    }
};

// Keeps what ClipEdits reports, so that a test can assert that a refused turn announced nothing.
class ShownClips : public ClipEditsObserver {
public:
    void clipsDidChange(Change change) override { changes.push_back(change); }
    void showClipAfterEdit(const std::shared_ptr<VideoClip>& clip) override { shown = clip; }
    std::vector<Change> changes;
    std::shared_ptr<VideoClip> shown;
};

// The cuts must ascend and lie inside the file. Three cuts make four clips, because the rest after
// the last cut becomes a clip as well.
struct FileSpec {
    const char* path;
    double duration;
    double frameRate;
    std::vector<double> cuts;  // empty: one whole-file clip
};

// A clip as the model sees it.
struct Piece {
    size_t file = 0;
    ClipSpan span;
    bool operator==(const Piece&) const = default;
};

// The counters are part of the compared state, so an undo has to take back the count as well as
// the clips.
struct Counters {
    int split = 0, combined = 0, deleted = 0;
    bool operator==(const Counters&) const = default;
};

// One full snapshot of the project in the model's terms. Undo and redo in the model are done by
// swapping such snapshots, which keeps it free of the inverse operations that the real edits need.
struct ModelState {
    std::vector<Piece> pieces;
    Counters counters;
    bool operator==(const ModelState&) const = default;
};

std::string describe(const ModelState& state) {
    std::ostringstream out;
    for (auto& piece : state.pieces)
        out << " [" << piece.file << ": " << piece.span.start << "-" << piece.span.end << "]";
    out << " split " << state.counters.split << " combined " << state.counters.combined << " deleted "
        << state.counters.deleted;
    return out.str();
}

class ClipEditsTest : public ::testing::Test {
public:
    StoreFixture store;
    StackHistory history;
    ShownClips shown;
    std::vector<FileSpec> specs;
    std::vector<std::shared_ptr<VideoFile>> files;
    std::shared_ptr<Project> project;
    std::shared_ptr<ClipEdits> edits;
    // Holds a removed clip between the two steps of one refusal case, when it can no longer be
    // reached through the project's clip list.
    std::shared_ptr<VideoClip> kept;

    // ClipEdits goes first, as it was given plain pointers to history and shown. Work still queued
    // on the run loop is then drained before the store is settled.
    void TearDown() override {
        edits.reset();
        RunLoop::runUntilIdle();
        store.settle();
    }

    // One frame in seconds, the gap left between neighbouring pieces: 1 / 29.97 is about 0.0334. A
    // rate of 0 would give infinity, so a file without a rate must be imported without cuts.
    double frame(size_t file) const { return 1.0 / specs[file].frameRate; }

    // A project as an import leaves it: each file cut at its cuts, the pieces a frame apart.
    ModelState import(std::vector<FileSpec> fileSpecs) {
        specs = std::move(fileSpecs);
        files.clear();
        // One test imports many times over the same fixture. Entries left from the previous
        // project would turn clips that are no longer under test.
        history.undos.clear();
        history.redos.clear();
        auto context = KorvelCoreData::mainContext();
        project = Project::create(context);
        ModelState state;
        for (size_t f = 0; f < specs.size(); ++f) {
            auto file = VideoFile::create(context);
            file->setFullName(specs[f].path);
            file->setDuration(specs[f].duration);
            file->setFrameRate(specs[f].frameRate);
            project->addFilesObject(file);
            files.push_back(file);
            auto add = [&](ClipSpan span, bool whole) {
                auto clip = VideoClip::create(context);
                clip->setFile(file);
                clip->setMarkIn(span.start);
                // A clip over the whole file stores 0 as its mark-out, while the model records the
                // real duration. The two agree in check because that reads the clip through
                // clipSpan and not through its raw marks.
                clip->setMarkOut(whole ? 0 : span.end);
                clip->setIsFullFile(whole);
                clip->setSourceType(whole ? VideoClipSourceWholeFile : VideoClipSourceSceneScan);
                project->addClipsObject(clip);
                state.pieces.push_back({f, span});
            };
            if (specs[f].cuts.empty()) add({0, specs[f].duration}, true);
            double start = 0;
            // Each round adds the clip that ends at the cut, and the last round also adds the rest
            // of the file. Cuts 8, 16 and 24 in a 32 s file at 29.97 give about 0-8, 8.033-16,
            // 16.033-24 and 24.033-32.
            for (size_t c = 0; c < specs[f].cuts.size(); ++c) {
                add({start, specs[f].cuts[c]}, false);
                start = specs[f].cuts[c] + frame(f);
                if (c + 1 == specs[f].cuts.size()) add({start, specs[f].duration}, false);
            }
        }
        // Saved before the first edit, so that unsaved changes found later come from an edit. This
        // is an EXPECT because gtest's ASSERT macros need a function that returns void.
        EXPECT_TRUE(project->save());
        edits = std::make_shared<ClipEdits>(project, &history, &shown);
        return state;
    }

    // Positions in the project's clip list and in the model's pieces mean the same clip, which
    // holds as long as check passes. An index past the end throws.
    std::shared_ptr<VideoClip> clip(size_t n) const { return project->clips().at(n); }

    // What the store holds, in the model's terms, or what is wrong with it.
    std::string check(const ModelState& expected) const {
        std::ostringstream problems;
        auto clips = project->clips();
        // Besides comparing with the model, the clips are tested against rules of their own, so
        // that a mistake shared by the model and the edits is still noticed: inside the file, not
        // empty, in order, without overlap.
        std::vector<std::vector<ClipSpan>> byFile(files.size());
        ModelState actual;
        for (auto& c : clips) {
            size_t f = 0;
            while (f < files.size() && files[f]->objectId() != c->file()->objectId()) ++f;
            ClipSpan span = clipSpan(*c);
            actual.pieces.push_back({f, span});
            // A clip whose file was not found is still listed in actual, so the comparison shows
            // it, but it must skip the rest: f is then one past the end of specs and byFile.
            if (f == files.size()) {
                problems << " a clip of no file of the project;";
                continue;
            }
            if (span.start < 0 || span.end > specs[f].duration || !(span.start < span.end))
                problems << " clip " << span.start << "-" << span.end << " is not inside file " << f << ";";
            // Compared with every earlier clip of the same file and not just the last, so an
            // overlap further back is reported too. Clips of different files may cover the same
            // times.
            for (auto& other : byFile[f])
                if (other.overlaps(span) || other.start > span.start)
                    problems << " file " << f << " has " << other.start << "-" << other.end << " before " << span.start
                             << "-" << span.end << ";";
            byFile[f].push_back(span);
            if (c->isFullFile() != coversWholeFile(span, specs[f].duration))
                problems << " clip " << span.start << "-" << span.end << " whole-file flag is wrong;";
        }
        actual.counters = {project->splitClipCount(), project->combinedClipCount(), project->deletedClipCount()};
        if (actual != expected) problems << "\n  store:" << describe(actual) << "\n  model:" << describe(expected);
        // An edit or a turn has to save its own work; the tests do not save after one before
        // calling this.
        if (project->hasChanges()) problems << " unsaved changes;";
        return problems.str();
    }
};

// The model's edits: what each should leave, or none when it is to be refused.
std::optional<ModelState> modelSplit(ModelState state, size_t n, double t, double frame) {
    // A copy, because the original end is needed after the entry has been shortened, and the
    // insert may move the vector's storage.
    Piece piece = state.pieces[n];
    // Both halves must keep some length after the gap is taken out. For a clip of 0-20 at 25
    // frames a second, t may run from 0.04 up to but not including 19.96; a split at 10 leaves
    // 0-10 and 10.04-20.
    if (t < piece.span.start + frame || t >= piece.span.end - frame) return std::nullopt;
    state.pieces[n].span.end = t;
    state.pieces.insert(state.pieces.begin() + long(n) + 1, Piece{piece.file, {t + frame, piece.span.end}});
    ++state.counters.split;
    return state;
}

std::optional<ModelState> modelCombine(ModelState state, size_t first) {
    // Neighbours in the list are not always neighbours in a file: the last clip of one file is
    // followed by the first of the next, and these must not be joined.
    if (first + 1 >= state.pieces.size() || state.pieces[first].file != state.pieces[first + 1].file)
        return std::nullopt;
    // The joined clip takes the later end and so swallows whatever lay between the two, be it the
    // one-frame gap or the hole left by a deleted clip. After the second of 0-8, 8.033-16 and
    // 16.033-24 is deleted, combining gives 0-24.
    state.pieces[first].span.end = state.pieces[first + 1].span.end;
    state.pieces.erase(state.pieces.begin() + long(first) + 1);
    ++state.counters.combined;
    return state;
}

std::optional<ModelState> modelDelete(ModelState state, size_t n) {
    // The limit is on the whole project, so a file may lose its last clip while other files still
    // have some.
    if (state.pieces.size() <= 1) return std::nullopt;
    state.pieces.erase(state.pieces.begin() + long(n));
    ++state.counters.deleted;
    return state;
}

// Nine clips in list order: 0 to 3 of the first file, 4 the uncut file, 5 to 8 of the third. The
// uncut file between two cut ones gives both file borders and the whole-file flag a chance to be
// hit by random edits.
const std::vector<FileSpec> kThreeFiles = {
    {"/v/game.mov", 32, 29.97, {8, 16, 24}},
    {"/v/whole.mp4", 20, 25, {}},
    {"/v/drill.m2ts", 45, 30000.0 / 1001, {5, 19.5, 30}},
};

TEST_F(ClipEditsTest, RandomEditsUndosAndRedosKeepTheClipsApartAndUndoBackToTheImport) {
    constexpr unsigned kBaseSeed = 20261219;
    constexpr int kSequences = 1000;
    constexpr int kSteps = 24;
    for (int sequence = 0; sequence < kSequences; ++sequence) {
        // Each sequence has its own seed, printed on failure, so a failing one can be repeated
        // without running those before it.
        const unsigned seed = kBaseSeed + unsigned(sequence);
        std::mt19937 random(seed);
        const ModelState imported = import(kThreeFiles);
        ModelState model = imported;
        std::vector<ModelState> undos, redos;
        std::ostringstream steps;
        auto fail = [&](const std::string& problem) {
            ADD_FAILURE() << "seed " << seed << " (sequence " << sequence << "), steps:\n"
                          << steps.str() << "problem:" << problem;
        };
        auto uniform = [&](double low, double high) {
            return std::uniform_real_distribution<double>(low, high)(random);
        };
        // Records an edit in the model's history. A refused edit changes nothing, not even the
        // redo stack, so a redo that was possible before it must still work.
        auto made = [&](std::optional<ModelState> next) {
            if (!next) return;
            undos.push_back(model);
            redos.clear();
            model = *next;
        };
        auto turn = [&](std::vector<ModelState>& from, std::vector<ModelState>& to, std::optional<bool> done) {
            // The real history must have a turn exactly when the model has one, and the turn must
            // succeed: nothing in this test changes clips behind the history, so there is no
            // ground for a refusal.
            if (from.empty() != !done.has_value() || (done && !*done)) {
                fail(" the history refused or lost a turn the model has");
                return;
            }
            if (from.empty()) return;
            to.push_back(model);
            model = from.back();
            from.pop_back();
        };

        for (int step = 0; step < kSteps; ++step) {
            // The subtraction cannot wrap below zero, since a delete that would remove the last
            // clip is refused and the list keeps at least one piece.
            const size_t n = std::uniform_int_distribution<size_t>(0, model.pieces.size() - 1)(random);
            const Piece piece = model.pieces[n];
            // Ten equally likely values: three split, one each combines with the previous,
            // combines with the next and deletes, two undo and two redo.
            switch (std::uniform_int_distribution<int>(0, 9)(random)) {
            case 0:
            case 1:
            case 2: {
                // Mostly inside the clip, now and then at or past an edge.
                double t = uniform(piece.span.start - 0.05, piece.span.end + 0.05);
                steps << "  split " << n << " at " << t << "\n";
                auto expected = modelSplit(model, n, t, frame(piece.file));
                auto made_piece = edits->split(clip(n), t);
                // Just the decision is compared here; whether the pieces have the right times is
                // left to check at the end of the step.
                if (bool(made_piece) != bool(expected)) fail(" the split was made or refused against the model");
                made(expected);
                break;
            }
            case 3:
                steps << "  combine " << n << " with previous\n";
                // The test for n >= 1 has to come first. With n = 0 the unsigned n - 1 becomes the
                // largest size_t, adding 1 to it wraps back to 0, and the bounds test in
                // modelCombine would let it through.
                if (edits->combineWithPrevious(clip(n)) != (n >= 1 && bool(modelCombine(model, n - 1))))
                    fail(" the combine with the previous clip was made or refused against the model");
                if (n >= 1) made(modelCombine(model, n - 1));
                break;
            case 4:
                steps << "  combine " << n << " with next\n";
                if (edits->combineWithNext(clip(n)) != bool(modelCombine(model, n)))
                    fail(" the combine with the next clip was made or refused against the model");
                made(modelCombine(model, n));
                break;
            case 5:
                steps << "  delete " << n << "\n";
                if (edits->remove(clip(n)) != bool(modelDelete(model, n)))
                    fail(" the delete was made or refused against the model");
                made(modelDelete(model, n));
                break;
            case 6:
            case 7:
                steps << "  undo\n";
                turn(undos, redos, history.undo());
                break;
            default:
                steps << "  redo\n";
                turn(redos, undos, history.redo());
                break;
            }
            if (auto problem = check(model); !problem.empty()) fail(problem);
            // Once store and model differ, later steps would report the same fault again, so the
            // test ends at the first one.
            if (::testing::Test::HasFailure()) return;
        }

        const ModelState beforeUndos = model;
        // Taken now because the loop below empties the stack.
        const size_t undone = undos.size();
        // The loop cannot hang on a failed turn: the model's stack would keep its size, but the
        // recorded failure leads to the return.
        while (!undos.empty()) {
            steps << "  undo (all)\n";
            turn(undos, redos, history.undo());
            if (auto problem = check(model); !problem.empty()) fail(problem);
            if (::testing::Test::HasFailure()) return;
        }
        if (auto problem = check(imported); !problem.empty()) fail(" undoing everything:" + problem);
        // check does not look at the source type, so it is compared here: whole-file clips and cut
        // clips must have the types that the import gave them.
        for (auto& c : project->clips())
            if (c->sourceType() != (c->isFullFile() ? VideoClipSourceWholeFile : VideoClipSourceSceneScan))
                fail(" undoing everything left a clip of another kind");
        // For an optional this tests whether it holds a value, so it passes when there was nothing
        // left to undo and would fail on a refused turn. That is why turns with a known answer are
        // compared by EXPECT_EQ elsewhere.
        EXPECT_FALSE(history.undo()) << "seed " << seed;
        // Counted instead of run until the stack is empty. If the random steps ended with an undo,
        // the redo stack already held entries, and redoing those too would go past the state to
        // compare with.
        for (size_t i = 0; i < undone; ++i) {
            steps << "  redo (all)\n";
            turn(redos, undos, history.redo());
            if (::testing::Test::HasFailure()) return;
        }
        if (auto problem = check(beforeUndos); !problem.empty()) fail(" redoing everything:" + problem);
        if (::testing::Test::HasFailure()) return;
    }
}

// The coach's report: a split, a combine of the new piece with the previous clip and two
// undos left five clips covering 35 to 38 s of a 32 s file, published twice.
TEST_F(ClipEditsTest, SplitCombineWithPreviousAndTwoUndosGiveTheFourImportedClipsBack) {
    const ModelState imported = import({kThreeFiles[0]});
    auto second = clip(1);
    // The second clip is about 8.033-16. The split leaves 8.033-12 and 12.033-16, and combining
    // the new piece with the previous clip restores 8.033-16.
    auto piece = edits->split(second, 12);
    ASSERT_TRUE(piece);
    ASSERT_TRUE(edits->combineWithPrevious(piece));
    EXPECT_EQ(history.undos.back().name, ClipEdits::kCombineWithPreviousActionName);
    EXPECT_EQ(history.undo(), true);
    EXPECT_EQ(history.undo(), true);
    EXPECT_EQ(check(imported), "");
    EXPECT_EQ(project->clips().at(1), second) << "the cut clip is the same record";

    EXPECT_EQ(history.redo(), true);
    EXPECT_EQ(history.redo(), true);
    ModelState combined = imported;
    // The spans equal the imported ones again, since the combine undoes the cut; one split and one
    // combine in the counters are the whole difference.
    combined.counters = {1, 1, 0};
    EXPECT_EQ(check(combined), "") << "split and combined again";
}

TEST_F(ClipEditsTest, TurnsThatFindTheirClipsChangedAreRefusedWholeAndDropped) {
    struct Case {
        const char* name;
        // The edit recorded, then what happens around the history.
        std::function<void(ClipEditsTest&)> edit, around;
    };
    // Each case spoils something its undo relies on: the piece to join back, the end or start the
    // edit left behind, the free span the deleted clip returns to, or its record. In the fourth,
    // the clip removed was 8.033-16 and the first clip then reaches to 12, so putting it back
    // would make the two overlap.
    const std::vector<Case> cases = {
        {"split, its piece deleted outside the history", [](ClipEditsTest& t) { t.edits->split(t.clip(0), 4); },
         [](ClipEditsTest& t) { t.project->removeClipsObject(t.clip(1)); }},
        {"split, its first clip trimmed outside the history", [](ClipEditsTest& t) { t.edits->split(t.clip(0), 4); },
         [](ClipEditsTest& t) { t.clip(0)->trimEndToTime(3); }},
        {"combine, the clip moved away from the start it had",
         [](ClipEditsTest& t) { t.edits->combineWithNext(t.clip(0)); },
         [](ClipEditsTest& t) { t.clip(0)->setMarkIn(1); }},
        {"delete, another clip of the file now over its span", [](ClipEditsTest& t) { t.edits->remove(t.clip(1)); },
         [](ClipEditsTest& t) { t.clip(0)->trimEndToTime(12); }},
        {"delete, the record then gone from the store",
         [](ClipEditsTest& t) {
             t.kept = t.clip(1);
             t.edits->remove(t.kept);
         },
         [](ClipEditsTest& t) { KorvelCoreData::mainContext()->deleteObject(t.kept); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        import({kThreeFiles[0]});
        c.edit(*this);
        // The edits' own return values are ignored in the table, so this is what shows that the
        // edit was made and recorded.
        ASSERT_EQ(history.undos.size(), 1u);
        c.around(*this);
        // Saved so that the outside change is settled before the undo and belongs to the state
        // that must survive it.
        ASSERT_TRUE(project->save());
        // Raw marks are compared here because the model does not describe changes made outside
        // ClipEdits.
        std::vector<std::pair<double, double>> before;
        for (auto& clip : project->clips()) before.emplace_back(clip->markIn(), clip->markOut());
        const Counters counters{project->splitClipCount(), project->combinedClipCount(), project->deletedClipCount()};
        // Drops the notices from the edit itself, so that whatever is left afterwards comes from
        // the undo.
        shown.changes.clear();

        // Must be false and not empty: there was an entry, and its turn refused.
        EXPECT_EQ(history.undo(), false);
        std::vector<std::pair<double, double>> after;
        for (auto& clip : project->clips()) after.emplace_back(clip->markIn(), clip->markOut());
        EXPECT_EQ(after, before) << "nothing applied";
        EXPECT_EQ((Counters{project->splitClipCount(), project->combinedClipCount(), project->deletedClipCount()}),
                  counters);
        EXPECT_TRUE(shown.changes.empty());
        EXPECT_TRUE(history.undos.empty() && history.redos.empty()) << "the entry is dropped";
    }
}

TEST_F(ClipEditsTest, EditsThatWouldLeaveNoClipOrJoinOtherFilesAreRefused) {
    // The list holds clips 0 to 3 of the first file, 4 of the second and 5 of the third, whose
    // frame rate is 0.
    const ModelState imported = import({kThreeFiles[0], kThreeFiles[1], {"/v/no-rate.mov", 10, 0, {}}});
    EXPECT_FALSE(edits->combineWithNext(clip(3))) << "the next clip is of another file";
    EXPECT_FALSE(edits->combineWithPrevious(clip(0))) << "no clip before the first";
    EXPECT_FALSE(edits->combineWithNext(clip(5))) << "no clip after the last";
    EXPECT_FALSE(edits->split(clip(5), 5)) << "a file without a frame rate has no one-frame gap";
    // The first clip is 0-8. The times are its start, just under one frame after it, exactly one
    // frame before its end, the end itself and a point outside. The third shows that the upper
    // limit is exclusive.
    for (double t : {0.0, 1 / 29.97 - 1e-9, 8 - 1 / 29.97, 8.0, 9.0}) EXPECT_FALSE(edits->split(clip(0), t)) << t;
    EXPECT_TRUE(history.undos.empty());
    // Covers the counters too, so a refused edit must not be counted.
    EXPECT_EQ(check(imported), "");

    import({kThreeFiles[1]});
    EXPECT_FALSE(edits->remove(clip(0))) << "the project's last clip stays";
    // The split at 10 makes clip 0 a part of its file, so the whole-file flag has to go off, and
    // the undo has to bring back both the flag and the source type.
    auto piece = edits->split(clip(0), 10);
    ASSERT_TRUE(piece);
    EXPECT_FALSE(clip(0)->isFullFile());
    EXPECT_EQ(history.undo(), true);
    EXPECT_TRUE(clip(0)->isFullFile()) << "trimmed back to the whole file";
    EXPECT_EQ(clip(0)->sourceType(), VideoClipSourceWholeFile);
}

}  // namespace
