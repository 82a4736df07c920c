/*
 * Implements the settings window declared in frm_qvsettings.h. The first show (or an explicit
 * Load) fills every control from the stored ini, the autostart state and web.ini, then clears the
 * change flags that filling raised. Edits raise CodecChanged or NeedRestart2 through signal
 * connections, and each web control change redraws that page through ShowWebState from the
 * in-memory webUsers_ list. OK runs StoreWeb and then Store, which writes the controls back into
 * the ini. Number boxes the user left alone keep their stored values, because Store compares them
 * with loadedNumbers_. The hooks, when set, replace the dialogs, the message boxes and the device
 * list.
 */
#include "frm_qvsettings.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QListWidget>
#include <QTabWidget>
#include <QToolTip>
#include <algorithm>

#include "audio/capture_pulse.h"
#include "recording/qv_filenames.h"
#include "settings/qv_formats.h"
#include "settings/qv_settings.h"
#include "support/nq_utils.h"
#include "ui/frm_webuser.h"
#include "ui/nq_numberbox.h"
#include "ui/qv_autostart.h"
#include "ui/qv_translate.h"
#include "ui_frm_qvsettings.h"

namespace {

// Used by ShowRate only when no sample rate is stored (zero or negative).
constexpr int kDefaultRateIndex = 3;  // "16000 Hz"
// Stored by Store when the rate box text does not parse as a positive number, for example when
// nothing is selected and the text is empty.
constexpr int kFallbackSampleRate = 44100;
// Stored by Store when the bitrate box has no positive number. Under FLAC with no stored bitrate,
// nothing is selected, so the empty text fails toInt and 64 is written.
constexpr int kFallbackBitrate = 64;
const QString kHz = QStringLiteral(" Hz");

// "No sound", the default sink and every PulseAudio sink, in PlayDev order.
QStringList DefaultOutputDevices(const TLoggerSettings& Settings) {
    // Index 0 is "No sound", index 1 is "Default" and sinks start at 2, so a list position is the
    // PlayDev value itself.
    QStringList out{TranslationString(Settings, QStringLiteral("No sound"), QStringLiteral("No sound")),
                    TranslationString(Settings, QStringLiteral("Default"), QStringLiteral("Default"))};
    qv::audio::PulseConnection c;
    // Without a PulseAudio connection only the two fixed entries are offered.
    if (!c.connect("Quorvel output devices")) return out;
    for (const auto& sink : c.sinks()) out << QString::fromStdString(sink.description);
    return out;
}

// Fills Box with Texts and, when Wanted is not among them, one more entry for it (a stored value
// the list does not offer stays what it was unless the user picks another). Selects Wanted; an
// empty Wanted selects FallbackIndex.
void FillChoices(QComboBox* Box, const QStringList& Texts, const QString& Wanted, int FallbackIndex) {
    // Blocking signals keeps the refill from emitting currentIndexChanged, which for the rate and
    // bitrate boxes would raise CodecChanged as if the user had chosen.
    const QSignalBlocker block(Box);
    Box->clear();
    Box->addItems(Texts);
    // A stored value missing from the list is appended at the end. For example, a stored bitrate
    // of 100 not in kBitrates becomes the last entry and is selected.
    if (!Wanted.isEmpty() && Box->findText(Wanted) < 0) Box->addItem(Wanted);
    // With FallbackIndex -1, an empty Wanted leaves nothing selected and the box text is empty.
    Box->setCurrentIndex(Wanted.isEmpty() ? FallbackIndex : Box->findText(Wanted));
}

// The path shortened to Width the way a path is: the first part (the root) stays and leading
// folders become "..." until the rest fits; a name too long even alone loses its start.
QString ElidePath(const QString& Path, const QFontMetrics& Metrics, int Width) {
    // A label not yet laid out has width 0 and gets the full path; the Resize filter redraws it
    // later.
    if (Width <= 0 || Metrics.horizontalAdvance(Path) <= Width) return Path;
    const QStringList parts = Path.split(QLatin1Char('/'));
    // The last part is never dropped. For "/home/u/rec/a.mp3" the parts are "", "home", "u",
    // "rec", "a.mp3", and the tries are "/.../u/rec/a.mp3", then "/.../rec/a.mp3", then
    // "/.../a.mp3".
    for (qsizetype drop = 1; drop < parts.size() - 1; ++drop) {
        const QString s = parts.first() + QStringLiteral("/.../") + parts.mid(1 + drop).join(QLatin1Char('/'));
        if (Metrics.horizontalAdvance(s) <= Width) return s;
    }
    // ElideLeft keeps the end of the text, where the file name is.
    return Metrics.elidedText(Path, Qt::ElideLeft, Width);
}

// Only ASCII 0–9 pass; other Unicode digits are refused. An empty text counts as all digits.
bool AllDigits(const QString& Text) {
    for (const QChar c : Text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    return true;
}

}  // namespace

// The generated form's widgets are copied into public members so the language file's names and
// tests can reach them directly.
TfrmSettings::TfrmSettings(TLoggerSettings& Settings, QWidget* parent)
    : QDialog(parent), settings_(Settings), ui_(std::make_unique<Ui::frmSettings>()) {
    ui_->setupUi(this);
    GroupBox1 = ui_->GroupBox1;
    GroupBox2 = ui_->GroupBox2;
    GroupBox3 = ui_->GroupBox3;
    GroupBox4 = ui_->GroupBox4;
    GroupBox5 = ui_->GroupBox5;
    GroupBox6 = ui_->GroupBox6;
    GroupBox7 = ui_->GroupBox7;
    Label1 = ui_->Label1;
    Button4 = ui_->Button4;
    cbFormat = ui_->cbFormat;
    cbRate = ui_->cbRate;
    cbBitrate = ui_->cbBitrate;
    cbChannels = ui_->cbChannels;
    Label17 = ui_->Label17;
    edFolder = ui_->edFolder;
    edFile = ui_->edFile;
    Edit3 = ui_->Edit3;
    Button3 = ui_->Button3;
    btInfo = ui_->btInfo;
    CheckBox1 = ui_->CheckBox1;
    lbFilename = ui_->lbFilename;
    chSplitRecs = ui_->chSplitRecs;
    nbSplitMin = ui_->nbSplitMin;
    Label10 = ui_->Label10;
    nbRecLt = ui_->nbRecLt;
    cbMainDev = ui_->cbMainDev;
    chNotifications = ui_->chNotifications;
    chSilenceRecordingOnly = ui_->chSilenceRecordingOnly;
    nbSilenceSec = ui_->nbSilenceSec;
    nbThreshold = ui_->nbThreshold;
    edEmailTo = ui_->edEmailTo;
    btEmailSettings = ui_->btEmailSettings;
    cbAutostart = ui_->cbAutostart;
    chAskOnClose = ui_->chAskOnClose;
    chShowTaksbar = ui_->chShowTaksbar;
    chWatchdog = ui_->chWatchdog;
    chPreventSleep = ui_->chPreventSleep;
    edInstanceName = ui_->edInstanceName;
    MacroHint = ui_->MacroHint;
    Button1 = ui_->Button1;
    Button2 = ui_->Button2;
    Button6 = ui_->Button6;
    PageControl1 = ui_->PageControl1;
    chWebEnabled = ui_->chWebEnabled;
    edWebAddress = ui_->edWebAddress;
    nbWebPort = ui_->nbWebPort;
    edWebCertificate = ui_->edWebCertificate;
    btWebCertificate = ui_->btWebCertificate;
    edWebKey = ui_->edWebKey;
    btWebKey = ui_->btWebKey;
    lvWebUsers = ui_->lvWebUsers;
    btWebAddUser = ui_->btWebAddUser;
    btWebPassword = ui_->btWebPassword;
    btWebRemoveUser = ui_->btWebRemoveUser;
    lbWebUrl = ui_->lbWebUrl;
    lbWebWarning = ui_->lbWebWarning;
    lbWebFile = ui_->lbWebFile;

    CheckBox1->hide();  // the serial number always advances
    MacroHint->hide();  // holds the template help text of the language file
    nbSilenceSec->SetAssociateLabel(ui_->Label3);
    nbThreshold->SetAssociateLabel(ui_->Label20);
    // The preview label must not widen the window for a long name: it shows a shortened path.
    lbFilename->setMinimumWidth(1);

    // The folder and the template both feed the preview, so either edit redraws it.
    connect(edFolder, &QLineEdit::textChanged, this, &TfrmSettings::edFolderChange);
    connect(edFile, &QLineEdit::textChanged, this, &TfrmSettings::edFolderChange);
    connect(cbFormat, &QComboBox::currentIndexChanged, this, &TfrmSettings::cbFormatChange);
    // Any choice in these boxes means the channel must be re-created; fills through FillChoices do
    // not reach this, since they block signals.
    for (QComboBox* box : {cbRate, cbBitrate, cbChannels})
        connect(box, &QComboBox::currentIndexChanged, this, [this] { CodecChanged = true; });
    // clicked rather than toggled, so setChecked in Load does not raise the flag.
    connect(chWatchdog, &QCheckBox::clicked, this, [this] { NeedRestart2 = true; });
    connect(Button1, &QPushButton::clicked, this, &TfrmSettings::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
    connect(Button3, &QToolButton::clicked, this, &TfrmSettings::Button3Click);
    connect(Button4, &QPushButton::clicked, this, &TfrmSettings::Button4Click);
    connect(Button6, &QPushButton::clicked, this, &TfrmSettings::Button6Click);
    connect(btInfo, &QToolButton::clicked, this, &TfrmSettings::btInfoClick);
    connect(btEmailSettings, &QPushButton::clicked, this, &TfrmSettings::btEmailSettingsClick);
    // One filter serves three jobs: key filtering for edFile and Edit3, and re-eliding lbFilename
    // on resize.
    edFile->installEventFilter(this);
    Edit3->installEventFilter(this);
    lbFilename->installEventFilter(this);

    nbWebPort->SetAssociateLabel(ui_->Label22);
    lbWebWarning->setStyleSheet(QStringLiteral("color: red;"));
    // The page's file names and address must not widen the window.
    lbWebFile->setMinimumWidth(1);
    lbWebUrl->setMinimumWidth(1);
    // Every web page control redraws the list, the URL and the warnings as it changes.
    connect(chWebEnabled, &QCheckBox::toggled, this, &TfrmSettings::ShowWebState);
    for (QLineEdit* edit : {edWebAddress, edWebCertificate, edWebKey})
        connect(edit, &QLineEdit::textChanged, this, &TfrmSettings::ShowWebState);
    connect(nbWebPort, &QDoubleSpinBox::valueChanged, this, &TfrmSettings::ShowWebState);
    connect(lvWebUsers, &QListWidget::currentRowChanged, this, &TfrmSettings::ShowWebState);
    connect(btWebCertificate, &QToolButton::clicked, this, [this] { ChooseWebFile(edWebCertificate); });
    connect(btWebKey, &QToolButton::clicked, this, [this] { ChooseWebFile(edWebKey); });
    connect(btWebAddUser, &QPushButton::clicked, this, &TfrmSettings::btWebAddUserClick);
    connect(btWebPassword, &QPushButton::clicked, this, &TfrmSettings::btWebPasswordClick);
    connect(btWebRemoveUser, &QPushButton::clicked, this, &TfrmSettings::btWebRemoveUserClick);
    // Double-clicking a user does the same as the password button.
    connect(lvWebUsers, &QListWidget::itemDoubleClicked, this, &TfrmSettings::btWebPasswordClick);
}

TfrmSettings::~TfrmSettings() = default;

void TfrmSettings::showEvent(QShowEvent* Event) {
    // Only the first show fills the controls; later shows keep whatever the controls hold.
    if (!loaded_) Load();
    QDialog::showEvent(Event);
}

void TfrmSettings::Load() {
    loaded_ = true;
    const QString source = SourceDescription ? SourceDescription() : QString();
    Label1->setText(source);
    Label1->setToolTip(source);

    cbMainDev->clear();
    cbMainDev->addItems(OutputDevices ? OutputDevices() : DefaultOutputDevices(settings_));
    // A PlayDev outside the list leaves no selection, and Store then keeps the stored PlayDev.
    cbMainDev->setCurrentIndex(
        settings_.Ini().PlayDev >= 0 && settings_.Ini().PlayDev < cbMainDev->count() ? settings_.Ini().PlayDev : -1);

    TCodecParams codec;
    qv::formats::parseCommandLine(settings_.Ini().curencprs, codec);
    // A format index outside the known formats falls back to MP3.
    cbFormat->setCurrentIndex(codec.FormatIdx >= 0 && codec.FormatIdx < kFormatCount ? codec.FormatIdx : fmtMP3);
    // Called directly because setCurrentIndex emits nothing when the index is unchanged, and the
    // bitrate box's enabled state must still follow the format.
    cbFormatChange();
    QStringList bitrates;
    for (int b : qv::formats::kBitrates) bitrates << QString::number(b);
    // FLAC has no bitrate: its lines read as 0, which is no choice to keep.
    FillChoices(cbBitrate, bitrates, codec.Bitrate > 0 ? QString::number(codec.Bitrate) : QString(), -1);
    // The stored channel count is clamped to 1..2 and becomes index 0 or 1; a stored 0 shows as
    // index 0.
    cbChannels->setCurrentIndex(std::clamp(codec.Channels, 1, 2) - 1);

    ShowRate();

    edFolder->setText(settings_.Ini().SaveFolder);
    edFile->setText(settings_.Ini().SaveFilename);
    // Long values show their beginning, where a folder or a template is read from.
    edFolder->setCursorPosition(0);
    edFile->setCursorPosition(0);
    nbRecLt->SetValue(settings_.Ini().RecLifetime);
    Label10->setChecked(settings_.Ini().RecDeleteOld);
    nbSplitMin->SetValue(settings_.Ini().iSplitMin);
    Edit3->setText(settings_.Ini().SerNumValue);
    CheckBox1->setChecked(settings_.Ini().SerNumAutoIncrement);
    chAskOnClose->setChecked(settings_.Ini().AskOnClose);
    chShowTaksbar->setChecked(settings_.Ini().ShowButtonOnTaskbar);
    chWatchdog->setChecked(settings_.Ini().IsWatchdog);
    chPreventSleep->setChecked(settings_.Ini().PreventSleep);
    edInstanceName->setText(settings_.Ini().InstanceName);
    chNotifications->setChecked(settings_.Ini().UseNotifications);
    chSilenceRecordingOnly->setChecked(settings_.Ini().NotificationsRecordingOnly);
    edEmailTo->setText(settings_.Ini().EmailTo);
    nbSilenceSec->SetValue(settings_.Ini().SilenceSec);
    nbThreshold->SetValue(settings_.Ini().SilenceThreshold);
    chSplitRecs->setChecked(settings_.Ini().SplitRecords);
    // Taken after SetValue, so it is what each box actually holds; NumberToStore compares against
    // it at OK.
    for (TNqNumberBox* box : {nbRecLt, nbSplitMin, nbSilenceSec, nbThreshold}) loadedNumbers_[box] = box->Value();

    // Read from the system's autostart entry for this instance, not from the ini.
    cbAutostart->setChecked(AutostartEnabled(settings_.InstanceUID()));
    // Runs the preview even when setText above emitted nothing because the text was unchanged.
    edFolderChange();

    const QString webFile = WebSettingsFileName(settings_.DataDir());
    webStored_ = ReadWebSettings(webFile);
    webUsers_ = webStored_.Users;
    lbWebFile->setText(webFile);
    lbWebFile->setToolTip(webFile);
    {
        // Blocking these signals runs ShowWebState once, below, instead of once per control.
        const QSignalBlocker a(chWebEnabled), b(edWebAddress), c(nbWebPort), d(edWebCertificate), e(edWebKey);
        chWebEnabled->setChecked(webStored_.Enabled);
        edWebAddress->setText(webStored_.Address);
        nbWebPort->SetValue(webStored_.Port);
        edWebCertificate->setText(webStored_.TlsCertificate);
        edWebKey->setText(webStored_.TlsKey);
    }
    ShowWebState();

    // Filling the format and channel boxes raised CodecChanged, so all four flags are cleared last
    // and only later user actions can raise them.
    NeedRestart = false;
    NeedRestart2 = false;
    CodecChanged = false;
    WebChanged = false;
}

// The English text is both the language file key and the fallback.
QString TfrmSettings::Tr(const QString& Text) const { return TranslationString(settings_, Text, Text); }

TWebSettings TfrmSettings::WebSettingsShown() const {
    TWebSettings s;
    s.Enabled = chWebEnabled->isChecked();
    s.Address = edWebAddress->text().trimmed();
    s.Port = nbWebPort->ValueInt();
    s.TlsCertificate = edWebCertificate->text().trimmed();
    s.TlsKey = edWebKey->text().trimmed();
    // The users come from the page's working list, which may differ from web.ini until StoreWeb.
    s.Users = webUsers_;
    return s;
}

void TfrmSettings::ShowWebState() {
    QStringList names;
    for (const auto& user : std::as_const(webUsers_)) names << user.first;
    QStringList listed;
    for (int i = 0; i < lvWebUsers->count(); ++i) listed << lvWebUsers->item(i)->text();
    // The list is rebuilt only when the names differ, so ordinary edits keep the user's selection.
    if (listed != names) {
        const int row = lvWebUsers->currentRow();
        const QSignalBlocker block(lvWebUsers);
        lvWebUsers->clear();
        lvWebUsers->addItems(names);
        // The old row is capped at the new last row. With three users and row 2 selected, removing
        // one gives min(2, 1) = 1; an empty list gives -1.
        lvWebUsers->setCurrentRow(std::min(row, int(names.size()) - 1));
    }
    const bool selected = lvWebUsers->currentRow() >= 0;
    btWebPassword->setEnabled(selected);
    btWebRemoveUser->setEnabled(selected);

    const TWebSettings s = WebSettingsShown();
    QString url;
    // A non-numeric address leaves the URL empty; the warning below explains why.
    if (!s.Enabled)
        url = Tr(QStringLiteral("(switched off)"));
    else if (IsNumericAddress(s.Address))
        url = WebSettingsUrl(s, Tr(QStringLiteral("<free port>")));
    lbWebUrl->setText(url);
    lbWebUrl->setToolTip(url);

    // What keeps the server from starting, said before OK rather than in the event log after it.
    QStringList warnings;
    if (s.Enabled) {
        if (!IsNumericAddress(s.Address))
            warnings << Tr(
                QStringLiteral("The address must be a numeric IPv4 or IPv6 address: the web server will "
                               "not start."));
        else if (!IsLoopbackAddress(s.Address) && s.Users.isEmpty())
            warnings << Tr(QStringLiteral("Other computers can reach %1, and there is no user: the web server will "
                                          "not start. Add a user or use 127.0.0.1."))
                            .arg(s.Address);
        // Exactly one of the two TLS fields is filled.
        if (s.TlsCertificate.isEmpty() != s.TlsKey.isEmpty())
            warnings << Tr(
                QStringLiteral("HTTPS needs both a certificate and a key file: the web server will not "
                               "start."));
    }
    // Problems that Load found in web.ini are listed whether or not the server is switched on.
    warnings << webStored_.Problems;
    lbWebWarning->setText(warnings.join(QLatin1Char('\n')));
    lbWebWarning->setVisible(!warnings.isEmpty());
}

bool TfrmSettings::AskUser(const QString& Name, QString* NewName, QByteArray* Hash) {
    QStringList taken;
    // The user's own name is left out of the taken names, so asking again for Name does not clash
    // with itself.
    for (const auto& user : std::as_const(webUsers_))
        if (user.first != Name) taken << user.first;
    if (AskWebUser) return AskWebUser(this, taken, Name, NewName, Hash);
    TfrmWebUser dialog(settings_, taken, Name, this);
    // The dialog's texts come from the language file's "WebUser" section.
    TranslateForm(&dialog, settings_.LanguageFile(), QStringLiteral("WebUser"));
    if (dialog.exec() != QDialog::Accepted) return false;
    *NewName = dialog.Name();
    *Hash = dialog.Hash();
    return true;
}

void TfrmSettings::btWebAddUserClick() {
    QString name;
    QByteArray hash;
    if (!AskUser(QString(), &name, &hash)) return;
    // The new user goes last. ShowWebState rebuilds the list first, so the new last row exists
    // before it is selected.
    webUsers_.append({name, hash});
    ShowWebState();
    lvWebUsers->setCurrentRow(int(webUsers_.size()) - 1);
}

void TfrmSettings::btWebPasswordClick() {
    const int row = lvWebUsers->currentRow();
    // The row is checked against webUsers_ as well as against the list widget.
    if (row < 0 || row >= webUsers_.size()) return;
    QString name;
    QByteArray hash;
    if (!AskUser(webUsers_[row].first, &name, &hash)) return;
    // Only the hash is replaced; the returned name is ignored and the user keeps its name.
    webUsers_[row].second = hash;
    ShowWebState();
}

void TfrmSettings::btWebRemoveUserClick() {
    const int row = lvWebUsers->currentRow();
    if (row < 0 || row >= webUsers_.size()) return;
    webUsers_.removeAt(row);
    ShowWebState();
}

void TfrmSettings::ChooseWebFile(QLineEdit* Edit) {
    const QString file =
        QFileDialog::getOpenFileName(this, QString(), QFileInfo(Edit->text()).absolutePath(),
                                     Tr(QStringLiteral("PEM files")) + QStringLiteral(" (*.pem *.crt *.key);;* (*)"));
    if (!file.isEmpty()) Edit->setText(file);
}

bool TfrmSettings::StoreWeb() {
    // Loading first ensures webStored_ holds the file's contents before the comparison.
    if (!loaded_) Load();
    const TWebSettings s = WebSettingsShown();
    // Unchanged settings write nothing and leave WebChanged as it was.
    if (s.SameAs(webStored_)) return true;
    QString error;
    if (!WriteWebSettings(WebSettingsFileName(settings_.DataDir()), s, &error)) {
        Message(QMessageBox::Critical, QStringLiteral("Quorvel"),
                Tr(QStringLiteral("The web access settings could not be saved.")) + QLatin1Char('\n') + error);
        return false;
    }
    // With webStored_ updated, a following StoreWeb (Store calls it again after Button1Click)
    // finds no difference and does not rewrite.
    webStored_ = s;
    WebChanged = true;
    ShowWebState();
    return true;
}

void TfrmSettings::ShowRate() {
    QStringList rates;
    for (int r : qv::formats::kSampleRates) rates << QString::number(r) + kHz;
    FillChoices(cbRate, rates,
                settings_.Ini().SampleRate > 0 ? QString(QString::number(settings_.Ini().SampleRate) + kHz) : QString(),
                kDefaultRateIndex);
}

int TfrmSettings::NumberToStore(const TNqNumberBox* Box, int Stored) const {
    const auto it = loadedNumbers_.find(Box);
    // For a stored threshold of -100 the box showed -90 after Load. Left at -90, OK keeps -100;
    // set to -80, OK stores -80. Moved away and back to -90, it again keeps -100.
    return it != loadedNumbers_.end() && Box->Value() == it->second ? Stored : Box->ValueInt();
}

void TfrmSettings::edFolderChange() {
    const int format = cbFormat->currentIndex();
    // With no format selected the preview gets no extension.
    const QString ext = format >= 0 && format < kFormatCount ? FormatExtensions[format] : QString();
    previewName_ = ExpandFileName(&settings_.Ini(), edFolder->text(), edFile->text(), ext, true);
    lbFilename->setToolTip(previewName_);
    ShowPreview();
}

void TfrmSettings::ShowPreview() {
    // The available width is the label's content area, which changes on resize.
    lbFilename->setText(ElidePath(previewName_, lbFilename->fontMetrics(), lbFilename->contentsRect().width()));
}

void TfrmSettings::cbFormatChange() {
    edFolderChange();
    CodecChanged = true;
    // FLAC has no bitrate, so its box and label are disabled.
    const bool bitrate = cbFormat->currentIndex() != fmtFLAC;
    cbBitrate->setEnabled(bitrate);
    Label17->setEnabled(bitrate);
}

bool TfrmSettings::eventFilter(QObject* Watched, QEvent* Event) {
    if (Watched == lbFilename && Event->type() == QEvent::Resize) {
        ShowPreview();
    } else if (Event->type() == QEvent::KeyPress && (Watched == edFile || Watched == Edit3)) {
        const QString text = static_cast<QKeyEvent*>(Event)->text();
        // Only typed characters are filtered: editing keys and shortcuts (paste) pass.
        if (text.isEmpty() || text.at(0).category() == QChar::Other_Control) return false;
        // In the template a colon is swallowed; every other typed character passes.
        if (Watched == edFile) return text.contains(QLatin1Char(':'));
        // Edit3 accepts digits only; anything else is swallowed and explained in a tooltip.
        if (AllDigits(text)) return false;
        ShowOnlyNumbersTip();
        return true;
    }
    return QDialog::eventFilter(Watched, Event);
}

void TfrmSettings::ShowOnlyNumbersTip() {
    const QString title =
        TranslationString(settings_, QStringLiteral("Only numbers allowed!"), QStringLiteral("Only numbers allowed!"));
    const QString text =
        TranslationString(settings_, QStringLiteral("You can use leading zeroes to make fixed-width number."),
                          QStringLiteral("You can use leading zeroes to make fixed-width number."));
    const QString html =
        QStringLiteral("<b>") + title.toHtmlEscaped() + QStringLiteral("</b><br>") + text.toHtmlEscaped();
    // The tooltip opens just below Edit3's lower left corner.
    QToolTip::showText(Edit3->mapToGlobal(QPoint(0, Edit3->height())), html, Edit3);
}

QString TfrmSettings::TemplateHelpText() const {
    QString text = MacroHint->text();
    text.replace(QLatin1Char('\t'), QLatin1Char('\n'));
    return text;
}

void TfrmSettings::Message(QMessageBox::Icon Icon, const QString& Title, const QString& Text) {
    // With the hook set, no box is shown and the hook alone receives the message.
    if (ShowMessage) {
        ShowMessage(Icon, Title, Text);
        return;
    }
    QMessageBox box(Icon, Title, Text, QMessageBox::Ok, this);
    box.exec();
}

void TfrmSettings::Button3Click() {
    QString folder = QFileDialog::getExistingDirectory(this, QString(), QString());
    if (folder.isEmpty()) return;
    // The chosen folder is always stored with a trailing slash.
    if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
    edFolder->setText(folder);
}

void TfrmSettings::Button4Click() {
    const int rateBefore = settings_.Ini().SampleRate;
    // Without a wizard hook, or when the wizard is cancelled, nothing changes and no restart is
    // asked for.
    if (!OpenSourceWizard || !OpenSourceWizard(this)) return;
    NeedRestart = true;
    // The wizard has stored its rate: the rate box shows it, or OK would write the old one back.
    // A rate the wizard left as it was keeps what the operator chose here meanwhile.
    if (settings_.Ini().SampleRate != rateBefore) ShowRate();
    // The wizard may have changed the source, so the source line is read again.
    const QString source = SourceDescription ? SourceDescription() : QString();
    Label1->setText(source);
    Label1->setToolTip(source);
}

void TfrmSettings::Button6Click() { ShowHelp(settings_, QStringLiteral("settings-window.html")); }

void TfrmSettings::btInfoClick() { Message(QMessageBox::Information, QString(), TemplateHelpText()); }

void TfrmSettings::btEmailSettingsClick() {
    if (OpenEmailSettings) OpenEmailSettings(this, edEmailTo->text());
}

void TfrmSettings::Button1Click() {
    // web.ini first: when it cannot be written the window stays open, nothing stored, the page as
    // it was edited.
    if (!StoreWeb()) return;
    // Store's result is not checked: an autostart or save failure still closes the window. The
    // autostart failure has already been reported by then.
    Store();
    accept();
}

bool TfrmSettings::Store() {
    if (!loaded_) Load();  // never store controls that were never filled
    // Called for OK after Button1Click's own StoreWeb; finding nothing new, it returns true
    // without writing.
    if (!StoreWeb()) return false;
    TLoggerIni& ini = settings_.Ini();
    bool ok = false;
    // Chopping 3 characters removes " Hz": "16000 Hz" gives 16000. The min keeps an empty text
    // from being chopped past its length, and the empty result fails toInt.
    const int rate = cbRate->currentText().chopped(std::min<qsizetype>(3, cbRate->currentText().size())).toInt(&ok);
    ini.SampleRate = ok && rate > 0 ? rate : kFallbackSampleRate;
    ini.SaveFolder = StripFileNameChars(edFolder->text());
    ini.SaveFilename = edFile->text();

    // No channel selection (index -1) clamps to 1.
    const int channels = std::clamp(cbChannels->currentIndex() + 1, 1, 2);
    int bitrate = cbBitrate->currentText().toInt(&ok);
    if (!ok || bitrate <= 0) bitrate = kFallbackBitrate;
    const QString line = BuildEncoderCommandLine(cbFormat->currentIndex(), bitrate, channels);
    // An empty command line leaves the stored encoder line as it was.
    if (!line.isEmpty()) ini.curencprs = line;
    // Also settles curencext, the extension of the next recording file.
    const TCodecParams codec = ParseEncoderCommandLine(ini.curencprs, &ini);
    // The hook receives the name parsed from the line actually stored.
    if (FormatLineChanged) FormatLineChanged(codec.FriendlyName);

    // With no device listed there is no choice to store: the stored one stays.
    if (cbMainDev->currentIndex() >= 0) ini.PlayDev = cbMainDev->currentIndex();
    ini.RecLifetime = NumberToStore(nbRecLt, ini.RecLifetime);
    ini.iSplitMin = NumberToStore(nbSplitMin, ini.iSplitMin);
    ini.SplitRecords = chSplitRecs->isChecked();
    ini.SerNumValue = Edit3->text();
    ini.SerNumAutoIncrement = true;
    ini.AskOnClose = chAskOnClose->isChecked();
    ini.ShowButtonOnTaskbar = chShowTaksbar->isChecked();
    ini.IsWatchdog = chWatchdog->isChecked();
    ini.RecDeleteOld = Label10->isChecked();
    ini.PreventSleep = chPreventSleep->isChecked();
    ini.InstanceName = edInstanceName->text();
    ini.UseNotifications = chNotifications->isChecked();
    ini.NotificationsRecordingOnly = chSilenceRecordingOnly->isChecked();
    ini.EmailTo = edEmailTo->text();
    ini.SilenceSec = NumberToStore(nbSilenceSec, ini.SilenceSec);
    ini.SilenceThreshold = NumberToStore(nbThreshold, ini.SilenceThreshold);

    // A failing autostart entry is reported, but the settings are saved all the same.
    QString error;
    // The ExecutablePath override, when set, replaces the running program's path in the autostart
    // entry.
    const QString exe = ExecutablePath.isEmpty() ? QCoreApplication::applicationFilePath() : ExecutablePath;
    const bool autostartOk = SetAutostart(settings_.InstanceUID(), cbAutostart->isChecked(), exe, &error);
    if (!autostartOk)
        Message(QMessageBox::Warning, QStringLiteral("Quorvel"),
                TranslationString(settings_, QStringLiteral("The start on login could not be changed."),
                                  QStringLiteral("The start on login could not be changed.")) +
                    QLatin1Char('\n') + error);

    // The ini is saved even when the autostart entry failed.
    const bool saved = ini.Save(false);

    // The source restarts only after the new settings are written and saved.
    if (NeedRestart && RestartSource) RestartSource();
    if (NeedRestart2)
        Message(QMessageBox::Information, QStringLiteral("Quorvel"),
                TranslationString(settings_, QStringLiteral("Please restart Quorvel for settings to take effect."),
                                  QStringLiteral("Please restart Quorvel for settings to take effect.")));
    // True only when both the autostart entry and the ini save succeeded; web.ini was already
    // checked above.
    return autostartOk && saved;
}
