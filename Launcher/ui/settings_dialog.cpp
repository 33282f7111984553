#include "ui/settings_dialog.h"

#include "controller/launcher_controller.h"
#include "core/support/settings.h"

#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace brantock {

namespace {

QDoubleSpinBox* speedLimitField(double value, QWidget* parent) {
    auto* speed = new QDoubleSpinBox(parent);
    speed->setObjectName("speedLimit");
    speed->setRange(0, maxSpeedLimitMBps);
    speed->setDecimals(1);
    speed->setSingleStep(0.5);
    speed->setSuffix(" MB/s");
    speed->setSpecialValueText("No limit");
    speed->setValue(value);
    speed->setAccessibleName("Limit download speed");
    speed->setAccessibleDescription("Megabytes per second; 0 means no limit");
    return speed;
}

} // namespace

SettingsDialog::SettingsDialog(LauncherController& controller, QWidget* parent) : QDialog(parent) {
    setObjectName("settingsDialog");
    setWindowTitle("Settings");
    auto* speed = speedLimitField(controller.speedLimit(), this);
    auto* speedLabel = new QLabel("Limit download speed", this);
    speedLabel->setBuddy(speed);
    auto* verify = new QPushButton("Verify game files", this);
    verify->setObjectName("verifyButton");
    verify->setAutoDefault(false);
    verify->setAccessibleDescription("Checks every installed file and downloads what differs or is missing");
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName("settingsButtons");

    auto* form = new QFormLayout;
    form->addRow(speedLabel, speed);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(verify);
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::accepted, this, [this, speed, &controller] {
        controller.setSpeedLimit(speed->value());
        accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(verify, &QPushButton::clicked, this, [this, &controller] {
        controller.verifyGameFiles();
        reject();
    });
}

} // namespace brantock
