#include "frm_sourcewizard.h"

#include <QShowEvent>
#include <tuple>

#include "input/audio_input.h"
#include "input/capture_backend.h"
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

// The device type of the selected driver, -1 when none is selected.
int SelectedDriver(const QComboBox* Driver) {
    const QVariant v = Driver->currentData();
    return v.isValid() ? v.toInt() : -1;
}

qv::input::TCaptureCaps DriverCaps(int DevType) {
    const qv::input::TCaptureBackend* backend = qv::input::CaptureBackend(DevType);
    return backend != nullptr ? backend->Caps() : qv::input::TCaptureCaps{};
}

// What the recording chain is built from; a change means it has to be built again.
auto SourceOf(const TLoggerIni& Ini) {
    return std::make_tuple(Ini.SourceType, Ini.DevType, Ini.DevID, Ini.DevName, Ini.AsioChan0, Ini.AsioChan1,
                           Ini.EventDriven, Ini.SourceURL, Ini.SampleRate);
}

}  // namespace

TfrmSourceWizard::TfrmSourceWizard(TLoggerSettings& Settings, QWidget* parent)
    : QDialog(parent), settings_(Settings), ui_(std::make_unique<Ui::SourceWizardFrm>()) {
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

    // The drivers are the capture back-ends, each with its device type as the entry's object.
    for (const qv::input::TCaptureBackendEntry& e : qv::input::CaptureBackends())
        cbDriver->addItem(QString::fromUtf8(e.Name), e.DevType);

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
    TranslateForm(this, settings_.LanguageFile(), QStringLiteral("Source"));
    const TLoggerIni& ini = settings_.Ini();

    // The check boxes and the URL are filled once here, not by each radio button: what the
    // operator typed or ticked survives a look at another source.
    chEventDrivenWASAPI->setChecked(ini.EventDriven);
    chCaptureEventDrivenWASAPI->setChecked(ini.EventDriven);
    edNetworkUrl->setText(ini.SourceURL);

    int kind = skInput;
    if (ini.SourceType == 1)
        kind = skNetwork;
    else if (StoredDeviceIsLoopback(ini))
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
    const TLoggerIni& ini = settings_.Ini();

    // A device is pre-selected only in a list of the stored driver model: device indices of
    // different models count different lists.
    if (rbCapture->isChecked()) {
        TDeviceNameList names;
        QStringList ids;
        // The "Capture playback" card lists the loop-back devices.
        const qv::input::TCaptureBackendEntry* loopback = qv::input::LoopbackCaptureBackend();
        if (loopback != nullptr) ListLoopbackDevices(loopback->DevType, names, ids);
        FillDevices(cbCaptureDevice, names, ids);
        if (loopback != nullptr && ini.DevType == loopback->DevType) SelectDevice(cbCaptureDevice, StoredDevIdx(ini));
    } else if (rbInput->isChecked()) {
        cbDriver->setCurrentIndex(cbDriver->findData(ini.DevType == -1 ? qv::input::kDefaultDevType : ini.DevType));
        cbDriverChange();
        if (SelectedDriver(cbDriver) == ini.DevType && cbDevice->count() > 0) SelectDevice(cbDevice, StoredDevIdx(ini));
        cbDeviceChange();
        if (DriverCaps(ini.DevType).ChannelPair) {
            SelectEntry(cbAsioChan0, ini.AsioChan0);
            SelectEntry(cbAsioChan1, ini.AsioChan1);
        }
    }
}

void TfrmSourceWizard::cbDriverChange() {
    cbDevice->clear();
    const int driver = SelectedDriver(cbDriver);
    if (qv::input::FindCaptureBackend(driver) == nullptr) {
        cpDevOpt->setCurrentIndex(ocNone);
        return;
    }
    // The option card shows what the driver lets the operator choose beside the device.
    const qv::input::TCaptureCaps caps = DriverCaps(driver);
    cpDevOpt->setCurrentIndex(caps.ChannelPair ? ocChannels : caps.FragmentRequest ? ocFragments : ocNone);
    TDeviceNameList names;
    QStringList ids;
    ListInputDevices(driver, names, ids);
    FillDevices(cbDevice, names, ids);
    // The channels of the previous server no longer belong to the listed device.
    cbAsioChan0->clear();
    cbAsioChan1->clear();
}

void TfrmSourceWizard::cbDeviceChange() {
    const int driver = SelectedDriver(cbDriver);
    if (!DriverCaps(driver).ChannelPair) return;
    QStringList items0, items1;
    ListChannels(driver, SelectedDevice(cbDevice), items0, items1);
    cbAsioChan0->clear();
    cbAsioChan0->addItems(items0);
    cbAsioChan1->clear();
    cbAsioChan1->addItems(items1);
    // By default the first two inputs form the pair; a server with one input gives mono.
    SelectEntry(cbAsioChan0, 0);
    SelectEntry(cbAsioChan1, 1);
}

void TfrmSourceWizard::Button1Click() {
    // Text that is no whole number (letters, a fraction) is taken as the default rate; a number
    // below the lowest rate would leave the recording chain without a working rate: it is refused,
    // with the box ready to be corrected.
    bool ok = false;
    int rate = cbMixerFreq->currentText().trimmed().toInt(&ok);
    if (!ok) rate = kDefaultSampleRate;
    if (rate < kMinSampleRate) {
        const QString key = QStringLiteral("The sample rate must be at least 8000 Hz.");
        MyMessageBox(TranslationString(settings_, key, key), windowTitle(), MB_ICONWARNING);
        cbMixerFreq->setFocus();
        if (QLineEdit* edit = cbMixerFreq->lineEdit()) edit->selectAll();
        return;
    }
    TLoggerIni& ini = settings_.Ini();
    ini.DevID.clear();
    ini.DevName.clear();
    if (rbCapture->isChecked()) {
        if (const qv::input::TCaptureBackendEntry* loopback = qv::input::LoopbackCaptureBackend())
            ini.DevType = loopback->DevType;
        ini.SourceType = 0;
        if (cbCaptureDevice->currentIndex() >= 0) {
            ini.DevID = SelectedDeviceId(cbCaptureDevice);
            ini.DevName = cbCaptureDevice->currentText();
        }
        ini.EventDriven = chCaptureEventDrivenWASAPI->isChecked();
    } else if (rbInput->isChecked()) {
        ini.SourceType = 0;
        ini.DevType = SelectedDriver(cbDriver);
        if (cbDevice->currentIndex() >= 0) {
            ini.DevID = SelectedDeviceId(cbDevice);
            ini.DevName = cbDevice->currentText();
        }
        if (DriverCaps(ini.DevType).ChannelPair) {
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

bool ShowSourceWizard(QWidget* Parent, TLoggerSettings& Settings) {
    const auto before = SourceOf(Settings.Ini());
    TfrmSourceWizard frm(Settings, Parent);
    if (frm.exec() != QDialog::Accepted) return false;
    return SourceOf(Settings.Ini()) != before;
}
