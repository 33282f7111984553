/*
 * Builds the settings dialog on top of the launcher controller. The fields start from the
 * controller's current values, and edits stay in the widgets until OK passes all three back;
 * Cancel drops them. The dialog keeps only a reference to the controller, which must outlive it.
 */
#include "ui/settings_dialog.h"

#include "controller/launcher_controller.h"
#include "core/support/settings.h"
#include "ui/language.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace brantock {

namespace {

// Takes the context explicitly: the dialog class has no Q_OBJECT, so its inherited tr() would look
// texts up under QDialog's context.
QString translate(const char* context, const char* text) {
    return QCoreApplication::translate(context, text);
}

QDoubleSpinBox* speedLimitField(double value, QWidget* parent) {
    auto* speed = new QDoubleSpinBox(parent);
    speed->setObjectName("speedLimit");
    speed->setRange(0, maxSpeedLimitMBps);
    speed->setDecimals(1);
    speed->setSingleStep(0.5);
    speed->setSuffix(translate("SettingsDialog", " MB/s"));
    // Qt shows this text in place of the number at the range's minimum, here 0, so the minimum has
    // to stay the value that means no limit.
    speed->setSpecialValueText(translate("SettingsDialog", "No limit"));
    // Comes after the range and decimals, which clamp and round it: 2.34 becomes 2.3, and OK then
    // passes on 2.3 even if the field was not touched.
    speed->setValue(value);
    speed->setAccessibleName(translate("SettingsDialog", "Limit download speed"));
    speed->setAccessibleDescription(translate("SettingsDialog", "Megabytes per second; 0 means no limit"));
    return speed;
}

QSpinBox* parallelField(int value, QWidget* parent) {
    auto* field = new QSpinBox(parent);
    field->setObjectName("parallelDownloads");
    field->setRange(minParallelDownloads, maxParallelDownloads);
    // Set after the range, since a new spin box accepts only 0 to 99 and would clamp a larger
    // value.
    field->setValue(value);
    field->setAccessibleName(translate("SettingsDialog", "Downloads at once"));
    field->setAccessibleDescription(
        translate("SettingsDialog", "How many files download at the same time, up to four times as many from a server "
                                    "that speaks HTTP/2; more helps on a distant server"));
    return field;
}

// The system's language first, then each language by its own name; the item's data is
// its code, empty for the system's.
QComboBox* languageField(const std::string& current, QWidget* parent) {
    auto* field = new QComboBox(parent);
    field->setObjectName("language");
    field->addItem(translate("SettingsDialog", "System language"), QString());
    for (const LanguageChoice& choice : languageChoices())
        field->addItem(QString::fromUtf8(choice.name), QString::fromLatin1(choice.code));
    // A code that is not in the list gives -1 and selects entry 0, so OK then replaces it with the
    // system's entry.
    int at = field->findData(QString::fromStdString(current));
    field->setCurrentIndex(at < 0 ? 0 : at);
    field->setAccessibleName(translate("SettingsDialog", "Language"));
    field->setAccessibleDescription(translate("SettingsDialog", "The launcher's language, from its next start"));
    return field;
}

} // namespace

// Tab visits widgets in the order they are created here, not by their place in the layout, so
// moving a creation line changes keyboard navigation.
SettingsDialog::SettingsDialog(LauncherController& controller, QWidget* parent) : QDialog(parent) {
    setObjectName("settingsDialog");
    setWindowTitle(translate("SettingsDialog", "Settings"));
    auto* speed = speedLimitField(controller.speedLimit(), this);
    auto* speedLabel = new QLabel(translate("SettingsDialog", "Limit download speed"), this);
    speedLabel->setBuddy(speed);
    auto* parallel = parallelField(controller.parallelDownloads(), this);
    auto* parallelLabel = new QLabel(translate("SettingsDialog", "Downloads at once"), this);
    parallelLabel->setBuddy(parallel);
    auto* language = languageField(controller.language(), this);
    auto* languageLabel = new QLabel(translate("SettingsDialog", "Language"), this);
    languageLabel->setBuddy(language);
    // Said where it is chosen: the window keeps its language until the next start.
    auto* languageNote = new QLabel(translate("SettingsDialog", "Takes effect when the launcher starts again."), this);
    languageNote->setObjectName("languageNote");
    languageNote->setWordWrap(true);
    auto* verify = new QPushButton(translate("SettingsDialog", "Verify game files"), this);
    verify->setObjectName("verifyButton");
    // Push buttons in a dialog otherwise react to Enter when focused; with this off, Enter goes to
    // OK and Space still presses the button.
    verify->setAutoDefault(false);
    verify->setAccessibleDescription(
        translate("SettingsDialog", "Checks every installed file and downloads what differs or is missing"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName("settingsButtons");

    auto* form = new QFormLayout;
    form->addRow(speedLabel, speed);
    form->addRow(parallelLabel, parallel);
    form->addRow(languageLabel, language);
    form->addRow(QString(), languageNote);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(verify);
    layout->addWidget(buttons);

    // The captured field pointers stay valid because the dialog owns the widgets. accept() comes
    // last, so the controller has the new values before the dialog reports its result.
    connect(buttons, &QDialogButtonBox::accepted, this, [this, speed, parallel, language, &controller] {
        controller.setSpeedLimit(speed->value());
        controller.setParallelDownloads(parallel->value());
        // Reads the item's code rather than its visible name, which for the first entry is
        // translated.
        controller.setLanguage(language->currentData().toString().toStdString());
        accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Closes through reject(), so edits not yet confirmed with OK are dropped and the check starts
    // with the controller's settings unchanged.
    connect(verify, &QPushButton::clicked, this, [this, &controller] {
        controller.verifyGameFiles();
        reject();
    });
}

} // namespace brantock
