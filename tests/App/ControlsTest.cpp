// The custom controls drawn into images and compared, pixel by pixel at the places that
// matter, with the colours and geometry they must have; their hover behaviour; and the
// three value transformers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QStandardItemModel>
#include <cstdlib>

#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/VideoClip.h"
#include "Widgets/QZDarkGradientButton.h"
#include "Widgets/QZDropBox.h"
#include "Widgets/QZGradientBox.h"
#include "Widgets/QZLinkButton.h"
#include "Widgets/QZScrubberSlider.h"
#include "Widgets/QtTransformers.h"
#include "Widgets/ROTableView.h"
#include "support/StoreFixture.h"

using namespace korvel;

namespace {

// Draws each control into a small white image, or grabs a live widget, and looks at single pixels
// chosen so that a shift of a part or a wrong colour shows. The expected places come with a
// tolerance for each, and one shared check compares them. Hover and click tests build Qt events by
// hand and send them straight to the widget, so no real pointer is needed. The transformer tests
// at the end draw nothing and compare returned values.
struct Expect {
    int x, y;
    QColor color;
    int tolerance = 2;
};

// Reports every pixel that is off and goes on, so one run shows the whole pattern of a failure.
// Alpha is not compared.
void expectPixels(const QImage& image, const std::vector<Expect>& expected) {
    for (const auto& e : expected) {
        QColor got = image.pixelColor(e.x, e.y);
        // The tolerance applies to each channel by itself: grey(49) with 3 accepts 46 to 52 in
        // red, green and blue.
        bool close = std::abs(got.red() - e.color.red()) <= e.tolerance &&
                     std::abs(got.green() - e.color.green()) <= e.tolerance &&
                     std::abs(got.blue() - e.color.blue()) <= e.tolerance;
        EXPECT_TRUE(close) << "at (" << e.x << "," << e.y << ") got " << got.name().toStdString() << " want "
                           << e.color.name().toStdString();
    }
}

// The fill is needed because a new QImage holds undefined pixels. It also makes any spot a control
// left alone read as white.
QImage blank(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(QColor(255, 255, 255));
    return image;
}

QColor grey(int level) { return QColor(level, level, level); }

// f is the played share from 0 to 1. The knob is drawn second because it lies over the bar and its
// outline.
QImage drawScrubber(int w, double f) {
    QImage image = blank(w, 10);
    QPainter p(&image);
    QZScrubberSliderCell::drawBar(p, QRect(0, 0, w, 10), f);
    QZScrubberSliderCell::drawKnob(p, QZScrubberSliderCell::knobRect(w, f));
    return image;
}

TEST(Controls, ScrubberHalfwayPlayedOrangeUnplayedGreyOutlineAndKnob) {
    // 207 wide: the played length at one half is (207 - 7) / 2 = 100.
    QImage image = drawScrubber(207, 0.5);
    // Column 50 lies in the played part and 150 in the unplayed. 99 is the last orange column, the
    // knob covers 100 to 106, and 107 is the first grey one, so a shift of one pixel at either
    // side of the knob is noticed.
    expectPixels(image, {
                            {0, 5, Qt::black},
                            {206, 5, Qt::black},
                            {50, 0, Qt::black},
                            {50, 9, Qt::black},
                            {150, 0, Qt::black},
                            {150, 9, Qt::black},
                            {50, 1, QColor(250, 161, 73), 6},
                            {50, 8, QColor(254, 135, 67), 6},
                            {150, 1, grey(52), 2},
                            {150, 8, grey(45), 2},
                            {99, 4, QColor(252, 148, 70), 8},
                            // the knob: body, lit left and top edges, two grip lines
                            {102, 4, grey(217)},
                            {100, 5, grey(237)},
                            {103, 0, grey(237)},
                            {103, 3, grey(187)},
                            {103, 6, grey(187)},
                            {106, 8, grey(217)},
                            {107, 4, grey(49), 3},
                        });
}

TEST(Controls, ScrubberAtTheEndsAndWithAnEmptyRange) {
    // Minimum and maximum are equal here, which would divide by zero; the result has to be 0, with
    // the knob at the left end.
    EXPECT_EQ(QZScrubberSliderCell::fraction(5, 5, 5), 0.0);
    EXPECT_EQ(QZScrubberSliderCell::fraction(10, 0, 10), 1.0);
    QImage empty = drawScrubber(207, QZScrubberSliderCell::fraction(5, 5, 5));
    // The knob covers columns 0 to 6, so column 10 is already unplayed.
    expectPixels(empty, {{0, 4, grey(237)}, {3, 4, grey(217)}, {10, 4, grey(49), 3}, {200, 4, grey(49), 3}});
    QImage full = drawScrubber(207, 1.0);
    // The played length is 207 - 7 = 200, so 199 is the last orange column and the knob fills 200
    // to 206.
    expectPixels(full, {{150, 4, QColor(252, 148, 70), 8},
                        {199, 4, QColor(252, 148, 70), 8},
                        {201, 4, grey(217)},
                        {206, 8, grey(217)}});
}

TEST(Controls, SliderRepaintsItsWholeTrackAndFollowsClicks) {
    QZSlider slider;
    slider.setRange(0, 100);
    slider.resize(207, 10);
    QImage before = slider.grab().toImage();
    slider.setValue(50);
    QImage after = slider.grab().toImage();
    // At 50 the played part is 100 pixels long, so column 50 has gone from unplayed to played.
    EXPECT_NE(before.pixelColor(50, 4), after.pixelColor(50, 4));
    // 3.5 is half the knob's width, so the click puts the middle of the knob 150 pixels along a
    // 200-pixel way: 150 / 200 of the range 0 to 100 is 75.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(3.5 + 150, 5), QPointF(3.5 + 150, 5), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&slider, &press);
    EXPECT_EQ(slider.value(), 75);
    EXPECT_FALSE(slider.accessibleName().isEmpty());
}

TEST(Controls, DarkButtonGradientEdgesAndBorderNormalAndPressed) {
    // Pressing turns the gradient over: 55 near the top and 10 near the bottom become 10 and 55,
    // while the light top line and the black edges stay as they are.
    for (bool highlighted : {false, true}) {
        QImage image = blank(40, 20);
        QPainter p(&image);
        QZDarkGradientButtonCell::drawSelfInFrame(p, QRect(0, 0, 40, 20), highlighted, true);
        // Ends the painting before the pixels are read.
        p.end();
        int top = highlighted ? 10 : 55, bottom = highlighted ? 55 : 10;
        expectPixels(image, {{10, 0, grey(78)},
                             {0, 10, Qt::black},
                             {39, 10, Qt::black},
                             {10, 19, Qt::black},
                             {10, 2, grey(top), 3},
                             {10, 17, grey(bottom), 3}});
    }
    QImage unbordered = blank(40, 20);
    QPainter p(&unbordered);
    QZDarkGradientButtonCell::drawSelfInFrame(p, QRect(0, 0, 40, 20), false, false);
    p.end();
    // The same column is black when the bordered flag is set, so anything clearly lighter shows
    // that the side line was left out.
    EXPECT_GT(unbordered.pixelColor(0, 10).red(), 10) << "no side border without the bordered flag";
}

TEST(Controls, HoverButtonShowsItsAlternateImageOnlyWhileHoveredEnabledAndVisible) {
    QWidget window;
    window.resize(100, 40);
    // Owned by its parent window, which deletes it at the end of the test.
    auto* button = new QZDarkHoverButton(&window);
    button->setIcon(imageNamed("icon-play-default-over.png"));
    button->setAlternateIcon(imageNamed("icon-play-flagged-over.png"));
    button->setAccessibleName("Play");
    window.show();
    // QIcon has no comparison operator, so the cache keys tell which of the two icons is in use.
    // They must differ, or the checks below would pass whatever the button showed.
    const qint64 normal = button->icon().cacheKey(), alternate = button->alternateIcon().cacheKey();
    ASSERT_NE(normal, alternate);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(button, &enter);
    EXPECT_TRUE(button->isMouseOver());
    EXPECT_EQ(button->currentIcon().cacheKey(), alternate);
    // The pointer has not left, so being disabled must be enough to bring the normal icon back.
    button->setEnabled(false);
    EXPECT_EQ(button->currentIcon().cacheKey(), normal);
    // Enabled again first, so that the next check depends on hiding alone.
    button->setEnabled(true);
    button->hide();
    EXPECT_FALSE(button->isMouseOver());
    EXPECT_EQ(button->currentIcon().cacheKey(), normal);
}

TEST(Controls, DropBoxIsADashedRoundedOutlineFilledInside) {
    QImage image = blank(120, 80);
    QPainter p(&image);
    QZDropBox::draw(p, QRectF(0, 0, 120, 80), QColor(255, 0, 0), QColor(200, 200, 200));
    p.end();
    // The middle has the fill colour, while (0, 0) and (2, 2) lie outside the rounded corner and
    // keep the white of the image.
    expectPixels(image,
                 {{60, 40, QColor(200, 200, 200)}, {0, 0, QColor(255, 255, 255)}, {2, 2, QColor(255, 255, 255)}});
    int dashed = 0, gaps = 0;
    bool previousRed = false;
    // Walks along the top edge, clear of the corners, and counts the changes between red and not
    // red. A dash and its gap take 15 + 7 = 22 pixels, so three full periods (66) fit into the 81
    // columns wherever the pattern starts.
    for (int x = 20; x <= 100; ++x) {
        QColor c = image.pixelColor(x, 1);
        // The fill has red 200 and white has green 255, so neither counts as part of a dash.
        bool red = c.red() > 200 && c.green() < 120;
        if (red && !previousRed) ++dashed;
        if (!red && previousRed) ++gaps;
        previousRed = red;
    }
    EXPECT_GE(dashed, 3) << "15 drawn, 7 gap along an 80-pixel run";
    EXPECT_GE(gaps, 2);
}

TEST(Controls, GradientBoxRunsTopToBottomWithItsBorder) {
    QImage image = blank(50, 40);
    QPainter p(&image);
    QZGradientBox::draw(p, QRect(0, 0, 50, 40), {QColor(255, 0, 0), QColor(0, 0, 255)}, Qt::black, 1);
    p.end();
    // Over 40 rows red and blue change by about 255 / 40 = 6 a row, so one row in from each end is
    // expected about 6 away from the pure colour.
    expectPixels(image, {{25, 1, QColor(249, 0, 6), 8}, {25, 38, QColor(6, 0, 249), 8}, {0, 20, Qt::black, 40}});
}

TEST(Controls, LinkButtonDrawsBlueTextWithAPointingHand) {
    QZLinkButton link;
    link.setText("Learn more");
    link.resize(link.sizeHint());
    QImage image = link.grab().toImage();
    int blue = 0, other = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            QColor c = image.pixelColor(x, y);
            // Skips the background, both transparent and nearly white pixels, so that only drawn
            // text is counted.
            if (c.alpha() == 0 || (c.red() > 240 && c.green() > 240 && c.blue() > 240)) continue;
            if (c.blue() > c.red() + 40 && c.blue() > c.green() + 40)
                ++blue;
            else if (std::abs(c.red() - c.green()) > 10 || c.blue() < 200)
                ++other;
        }
    // Nothing at all was drawn, which happens on a machine without fonts and says nothing about
    // the link's colour.
    if (blue + other == 0) GTEST_SKIP() << "no font to draw with";
    EXPECT_GT(blue, 0);
    EXPECT_EQ(link.cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(QZLinkButton::linkColor(), QColor(0, 0, 255));
    EXPECT_TRUE(QZLinkButton::linkFont(QFont()).underline());
}

TEST(Controls, HoverListTracksRowsAndClearsWhenThePointerLeaves) {
    QStandardItemModel model(5, 2);
    for (int r = 0; r < 5; ++r) model.setItem(r, 1, new QStandardItem(QString("clip %1").arg(r)));
    ROTableView table;
    table.setModel(&model);
    table.resize(240, 240);
    table.show();
    std::vector<std::pair<int, bool>> changes;
    QObject::connect(&table, &ROTableView::rowHoverChanged,
                     [&](int row, bool over) { changes.emplace_back(row, over); });
    // Points 2 pixels below the top of the row and sends the move to the viewport, because row
    // positions are given in viewport coordinates.
    auto moveTo = [&](int row) {
        QPointF at(20, table.rowViewportPosition(row) + 2);
        QMouseEvent move(QEvent::MouseMove, at, table.viewport()->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(table.viewport(), &move);
    };
    moveTo(1);
    EXPECT_TRUE(changes.empty()) << "not before the pointer entered";
    QEnterEvent enter(QPointF(20, 20), QPointF(20, 20), QPointF(20, 20));
    QApplication::sendEvent(&table, &enter);
    moveTo(1);
    // Moving again within the same row must not report it a second time.
    moveTo(1);
    moveTo(3);
    EXPECT_EQ(table.mouseOverRow(), 3);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&table, &leave);
    // Going from row 1 to row 3 first takes the mark off row 1 and then sets it on row 3; leaving
    // the table clears row 3.
    EXPECT_EQ(changes, (std::vector<std::pair<int, bool>>{{1, true}, {1, false}, {3, true}, {3, false}}));
    EXPECT_EQ(table.mouseOverRow(), -1);
}

TEST(Controls, SelectedRowsArePinkWhenFlaggedAndBlueOtherwise) {
    QStandardItemModel model(3, 2);
    for (int r = 0; r < 3; ++r) {
        model.setItem(r, 0, new QStandardItem(""));
        auto* item = new QStandardItem("");
        // Row 0 is the flagged one, and the flag sits on the item in column 1. The texts are empty
        // so that no letter covers the pixels read below.
        item->setData(r == 0, ROTableView::FlaggedRole);
        model.setItem(r, 1, item);
    }
    ROTableView table;
    table.setModel(&model);
    table.resize(240, 160);
    table.show();
    table.selectionModel()->select(model.index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Select without Clear adds to the selection, so both rows are selected in the same image.
    table.selectionModel()->select(model.index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QImage image = table.viewport()->grab().toImage();
    int y0 = table.rowViewportPosition(0) + 3, y1 = table.rowViewportPosition(1) + 3;
    int x = table.columnViewportPosition(1) + 3;
    expectPixels(image,
                 {{x, y0, QZTableRowView::selectionColor(true)}, {x, y1, QZTableRowView::selectionColor(false)}});
    // The pixels were compared with what selectionColor() returns, so the real values are pinned
    // here; otherwise a wrong colour would agree with itself.
    EXPECT_EQ(QZTableRowView::selectionColor(true), QColor(234, 164, 167));
    EXPECT_EQ(QZTableRowView::selectionColor(false), QColor(80, 151, 226));
}

TEST(Transformers, PlayIconAndTextColourFollowTheClipsFlags) {
    StoreFixture store;
    auto ctx = KorvelCoreData::mainContext();
    auto clip = VideoClip::create(ctx);
    // All eight combinations. There is an icon only while the clip plays or the pointer is over
    // it, and playing wins over hovering. A flagged clip uses one icon for both and keeps its red
    // text in every state.
    struct Case {
        bool flagged, playing, over;
        std::optional<std::string> icon;
        Rgb text;
    } cases[] = {
        {false, false, false, std::nullopt, kBlack},
        {false, true, false, "icon-play-default-active.png", {203, 227, 255}},
        {false, false, true, "icon-play-default-over.png", kBlack},
        {false, true, true, "icon-play-default-active.png", {203, 227, 255}},
        {true, false, false, std::nullopt, {208, 51, 51}},
        {true, true, false, "icon-play-flagged-over.png", {208, 51, 51}},
        {true, false, true, "icon-play-flagged-over.png", {208, 51, 51}},
        {true, true, true, "icon-play-flagged-over.png", {208, 51, 51}},
    };
    for (const auto& c : cases) {
        clip->setFlagged(c.flagged);
        clip->setPlaying(c.playing);
        clip->setIsMouseOver(c.over);
        SCOPED_TRACE(::testing::Message() << c.flagged << c.playing << c.over);
        EXPECT_EQ(QZPlayIconValueTransformer::transformedValue(clip), c.icon);
        EXPECT_EQ(QZClipListTextColorTransformer::transformedValue(clip), c.text);
        // Also catches an icon name with no image behind it: the loaded icon must be null exactly
        // when no name is expected.
        EXPECT_EQ(playIconFor(clip).isNull(), !c.icon) << "the image resource exists";
    }
    auto project = Project::create(ctx);
    // An object that is not a clip gets no icon, and a null one gets the plain black text.
    EXPECT_EQ(QZPlayIconValueTransformer::transformedValue(project), std::nullopt);
    EXPECT_EQ(QZClipListTextColorTransformer::transformedValue(nullptr), kBlack);
    EXPECT_FALSE(QZPlayIconValueTransformer::allowsReverseTransformation());
    EXPECT_FALSE(QZClipListTextColorTransformer::allowsReverseTransformation());
    EXPECT_FALSE(QZDisabledTextValueTransformer::allowsReverseTransformation());
}

TEST(Transformers, DisabledTextIsGreyOnlyForAFalseNumber) {
    // Only false and 0 give grey. The string "no" is not a number and an empty Value is not false,
    // so both stay black like true and 1.
    struct Case {
        Value value;
        Rgb colour;
    } cases[] = {{Value(false), kSystemGray}, {Value(0), kSystemGray}, {Value(true), kBlack},
                 {Value(1), kBlack},          {Value("no"), kBlack},   {Value(), kBlack}};
    for (const auto& c : cases) EXPECT_EQ(QZDisabledTextValueTransformer::transformedValue(c.value), c.colour);
    EXPECT_EQ(disabledTextColorFor(Value(false)), QColor(128, 128, 128));
}

}  // namespace
