#pragma once

// The settings: the speed limit and "Verify game files".

#include <QDialog>

namespace brantock {

class LauncherController;

// Works from the keyboard alone: Tab moves through the fields, Enter accepts, Escape
// cancels. Accepting sets the speed limit; "Verify game files" starts the check and
// closes the dialog.
class SettingsDialog : public QDialog {
public:
    SettingsDialog(LauncherController& controller, QWidget* parent);
};

} // namespace brantock
