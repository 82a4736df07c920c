#include "frm_sourcewizard.h"

#include <QShowEvent>
#include <tuple>

#include "input/audio_input.h"
#include "input/capture_devices.h"
#include "settings/qv_settings.h"
#include "support/nq_utils.h"
#include "ui/qv_translate.h"
#include "ui_frm_sourcewizard.h"

namespace {

constexpr int kDeviceIndexRole = Qt::UserRole;
constexpr int kDeviceIdRole = Qt::UserRole + 1;
constexpr int kDefaultSampleRate = 44100;
// The lowest rate the encoders take (the settings window's rate list starts there as well).
constexpr int kMinSampleRate = 8000;

// Puts a device list into a combo box with nothing selected: the stored device is selected
// afterwards, and where there is none the operator has to pick one.
void FillDevices(QComboBox* List, const TDeviceNameList& Names, const QStringList& Ids) {
    List->clear();
    for (int i = 0; i < Names.size() && i < Ids.size(); ++i) {
        List->addItem(Names[i].first);
        List->setItemData(i, Names[i].second, kDeviceIndexRole);
        List->setItemData(i, Ids[i], kDeviceIdRole);
    }
    List->setCurrentIndex(-1);
}

void SelectDevice(QComboBox* List, int DevIdx) {
    List->setCurrentIndex(DevIdx < 0 ? -1 : List->findData(DevIdx, kDeviceIndexRole));
}

void SelectEntry(QComboBox* List, int Index) {
    List->setCurrentIndex(Index >= 0 && Index < List->count() ? Index : -1);
}

// The device index of the stored device. A PulseAudio source still set to the default output's
// loop-back twin (the start-up found no sound server to resolve it) stands for the monitor of
// the default sink, which the device list puts right after that sink.
int StoredDevIdx(const TLoggerIni& Ini) {
    using namespace qv::input;
    if (Ini.DevType == dtWasapi && Ini.DevID == QStringLiteral(":defloopback")) {
        const auto devs = PulseDevices();
        for (std::size_t i = 0; i + 1 < devs.size(); ++i) {
            const unsigned f = devs[i].Flags;
            if ((f & kDeviceEnabled) != 0 && (f & kDeviceDefault) != 0 && (f & kDeviceInput) == 0)
                return static_cast<int>(i + 1);
        }
        return -1;
    }
    return Ini.DevIdx();
}

bool StoredDeviceIsLoopback(const TLoggerIni& Ini) {
    if (Ini.DevType == dtWasapi && Ini.DevID == QStringLiteral(":defloopback")) return true;
    const auto devs = qv::input::PulseDevices();
    const int idx = Ini.DevIdx();
    return idx >= 0 && idx < static_cast<int>(devs.size()) &&
           (devs[static_cast<std::size_t>(idx)].Flags & qv::input::kDeviceLoopback) != 0;
}

// What the recording chain is built from; a change means it has to be built again.
auto SourceOf(const TLoggerIni& Ini) {
    return std::make_tuple(Ini.SourceType, Ini.DevType, Ini.DevID, Ini.DevName, Ini.AsioChan0, Ini.AsioChan1,
                           Ini.EventDriven, Ini.SourceURL, Ini.SampleRate);
}

}  // namespace

TfrmSourceWizard::TfrmSourceWizard(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::SourceWizardFrm>()) {
    ui_->setupUi(this);
    Label1 = ui_->Label1;
    rbCapture = ui_->rbCapture;
    rbInput = ui_->rbInput;
    rbNetwork = ui_->rbNetwork;
    Label7 = ui_->Label7;
    cbMixerFreq = ui_->cbMixerFreq;
    cpDev = ui_->cpDev;
    cbCaptureDevice = ui_->cbCaptureDevice;
    chCaptureEventDrivenWASAPI = ui_->chCaptureEventDrivenWASAPI;
    cbDriver = ui_->cbDriver;
    cbDevice = ui_->cbDevice;
    cpDevOpt = ui_->cpDevOpt;
    cbAsioChan0 = ui_->cbAsioChan0;
    cbAsioChan1 = ui_->cbAsioChan1;
    chEventDrivenWASAPI = ui_->chEventDrivenWASAPI;
    edNetworkUrl = ui_->edNetworkUrl;
    Button1 = ui_->Button1;
    Button2 = ui_->Button2;

    sourceGroup_ = new QButtonGroup(this);
    sourceGroup_->addButton(rbCapture, skCapture);
    sourceGroup_->addButton(rbInput, skInput);
    sourceGroup_->addButton(rbNetwork, skNetwork);
    connect(sourceGroup_, &QButtonGroup::idToggled, this, [this](int Id, bool Checked) {
        if (Checked) rbCaptureClick(Id);
    });
    // Only the operator's choices: the code fills and selects entries and runs the handlers itself.
    connect(cbDriver, &QComboBox::activated, this, [this] { cbDriverChange(); });
    connect(cbDevice, &QComboBox::activated, this, [this] { cbDeviceChange(); });

    // A monitor source always runs with the sound server's own fragment size, so the capture
    // card only shows the setting, which the input card's box changes.
    chCaptureEventDrivenWASAPI->setEnabled(false);
    connect(chEventDrivenWASAPI, &QCheckBox::toggled, chCaptureEventDrivenWASAPI, &QCheckBox::setChecked);

    connect(Button1, &QPushButton::clicked, this, &TfrmSourceWizard::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
}

TfrmSourceWizard::~TfrmSourceWizard() = default;

int TfrmSourceWizard::SelectedDevice(const QComboBox* List) {
    const QVariant v = List->currentData(kDeviceIndexRole);
    return v.isValid() ? v.toInt() : -1;
}

QString TfrmSourceWizard::SelectedDeviceId(const QComboBox* List) {
    return List->currentData(kDeviceIdRole).toString();
}

void TfrmSourceWizard::showEvent(QShowEvent* e) {
    // Not when the window comes back from being minimised: that would undo the operator's choices.
    if (!e->spontaneous()) FormShow();
    QDialog::showEvent(e);
}

void TfrmSourceWizard::FormShow() {
    TranslateForm(this, QStringLiteral("Source"));
    if (!LoggerIni) return;
    const TLoggerIni& ini = *LoggerIni;
    InstallDevIdxResolver();

    // The check boxes and the URL are filled once here, not by each radio button: what the
    // operator typed or ticked survives a look at another source.
    chEventDrivenWASAPI->setChecked(ini.EventDriven);
    chCaptureEventDrivenWASAPI->setChecked(ini.EventDriven);
    edNetworkUrl->setText(ini.SourceURL);

    int kind = skInput;
    if (ini.SourceType == 1)
        kind = skNetwork;
    else if (ini.DevType != dtClassic && ini.DevType != dtAsio && StoredDeviceIsLoopback(ini))
        kind = skCapture;
    QAbstractButton* button = sourceGroup_->button(kind);
    if (button->isChecked())
        rbCaptureClick(kind);
    else
        button->setChecked(true);  // runs rbCaptureClick through the group

    cbMixerFreq->setEditText(QString::number(ini.SampleRate));
}

void TfrmSourceWizard::rbCaptureClick(int Tag) {
    if (Tag < skCapture || Tag > skNetwork) return;
    cpDev->setCurrentIndex(Tag);
    if (!LoggerIni) return;
    const TLoggerIni& ini = *LoggerIni;

    // A device is pre-selected only in a list of the stored driver model: device indices of
    // different models count different lists.
    if (rbCapture->isChecked()) {
        TDeviceNameList names;
        QStringList ids;
        ListWasapiLoopbackDevices(names, ids);
        FillDevices(cbCaptureDevice, names, ids);
        if (ini.DevType == dtWasapi) SelectDevice(cbCaptureDevice, StoredDevIdx(ini));
    } else if (rbInput->isChecked()) {
        SelectEntry(cbDriver, ini.DevType == -1 ? int(dtWasapi) : ini.DevType);
        cbDriverChange();
        if (cbDriver->currentIndex() == ini.DevType && cbDevice->count() > 0) SelectDevice(cbDevice, StoredDevIdx(ini));
        cbDeviceChange();
        if (ini.DevType == dtAsio) {
            SelectEntry(cbAsioChan0, ini.AsioChan0);
            SelectEntry(cbAsioChan1, ini.AsioChan1);
        }
    }
}

void TfrmSourceWizard::cbDriverChange() {
    cbDevice->clear();
    TDeviceNameList names;
    QStringList ids;
    switch (cbDriver->currentIndex()) {
        case dtClassic:
            ListRecordDevices(names, ids);
            cpDevOpt->setCurrentIndex(ocNone);
            break;
        case dtWasapi:
            ListWasapiInputDevices(names, ids);
            cpDevOpt->setCurrentIndex(ocFragments);
            break;
        case dtAsio:
            ListAsioDevices(names, ids);
            cpDevOpt->setCurrentIndex(ocChannels);
            break;
        default:
            cpDevOpt->setCurrentIndex(ocNone);
            return;
    }
    FillDevices(cbDevice, names, ids);
    // The channels of the previous server no longer belong to the listed device.
    cbAsioChan0->clear();
    cbAsioChan1->clear();
}

void TfrmSourceWizard::cbDeviceChange() {
    if (cbDriver->currentIndex() != dtAsio) return;
    QStringList items0, items1;
    ListAsioChannels(SelectedDevice(cbDevice), items0, items1);
    cbAsioChan0->clear();
    cbAsioChan0->addItems(items0);
    cbAsioChan1->clear();
    cbAsioChan1->addItems(items1);
    // By default the first two inputs form the pair; a server with one input gives mono.
    SelectEntry(cbAsioChan0, 0);
    SelectEntry(cbAsioChan1, 1);
}

void TfrmSourceWizard::Button1Click() {
    if (!LoggerIni) {
        reject();
        return;
    }
    // Text that is no whole number (letters, a fraction) is taken as the default rate; a number
    // below the lowest rate would leave the recording chain without a working rate: it is refused,
    // with the box ready to be corrected.
    bool ok = false;
    int rate = cbMixerFreq->currentText().trimmed().toInt(&ok);
    if (!ok) rate = kDefaultSampleRate;
    if (rate < kMinSampleRate) {
        const QString key = QStringLiteral("The sample rate must be at least 8000 Hz.");
        MyMessageBox(TranslationString(key, key), windowTitle(), MB_ICONWARNING);
        cbMixerFreq->setFocus();
        if (QLineEdit* edit = cbMixerFreq->lineEdit()) edit->selectAll();
        return;
    }
    TLoggerIni& ini = *LoggerIni;
    ini.DevID.clear();
    ini.DevName.clear();
    if (rbCapture->isChecked()) {
        ini.DevType = dtWasapi;
        ini.SourceType = 0;
        if (cbCaptureDevice->currentIndex() >= 0) {
            ini.DevID = SelectedDeviceId(cbCaptureDevice);
            ini.DevName = cbCaptureDevice->currentText();
        }
        ini.EventDriven = chCaptureEventDrivenWASAPI->isChecked();
    } else if (rbInput->isChecked()) {
        ini.SourceType = 0;
        ini.DevType = cbDriver->currentIndex();
        if (cbDevice->currentIndex() >= 0) {
            ini.DevID = SelectedDeviceId(cbDevice);
            ini.DevName = cbDevice->currentText();
        }
        if (ini.DevType == dtAsio) {
            ini.AsioChan0 = cbAsioChan0->currentIndex();
            ini.AsioChan1 = cbAsioChan1->currentIndex();
        }
        ini.EventDriven = chEventDrivenWASAPI->isChecked();
    } else {
        ini.SourceType = 1;
    }
    ini.SourceURL = edNetworkUrl->text();
    ini.SampleRate = rate;
    ini.Save(false);  // a failure is shown by the settings store
    accept();
}

bool ShowSourceWizard(QWidget* Parent) {
    if (!LoggerIni) return false;
    const auto before = SourceOf(*LoggerIni);
    TfrmSourceWizard frm(Parent);
    if (frm.exec() != QDialog::Accepted) return false;
    return SourceOf(*LoggerIni) != before;
}
