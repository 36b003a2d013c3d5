#pragma once
// The one way the application shows an alert: a window-modal message box over the given
// window, opened without blocking the event loop, its answer delivered as the index of the
// chosen button (-1 when it was dismissed another way). Escape chooses the only button, or
// the second of two.
//
// Thread-safety: GUI thread only. The answer is dropped when the window is gone.
#include <QWidget>
#include <functional>

class QDialog;

#include "Shell/AppSeams.h"

namespace korvel {

// With help, the alert has a Help button besides, which calls it and leaves the alert up.
void openAlertBox(QWidget* window, const AlertSpec& alert, std::function<void(int button)> answered,
                  std::function<void()> help = {});

// Moves a sheet just opened below the other sheets of its window that are showing, so that
// none hides another (a login sheet raised over the import's progress).
void standClearOfOtherSheets(QDialog* sheet);

}  // namespace korvel
