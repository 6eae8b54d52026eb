/*
 * Edits an icon map: one line per MIME type and its icon. The default icon and the folder icon are
 * held under reserved keys and shown in their own edits rather than as lines. New and Edit go
 * through the MIME icon dialog by way of the shared map_list helpers, which store the key folded.
 * The two edits reach the map both in the page's data exchange and in OnOK.
 */
#include "app/http/icon_list_page.h"

#include "ui_icon_list_page.h"

#include "app/http/mime_icon_dialog.h"
#include "config/string_maps.h"

CIconListPage::CIconListPage(const CMapListKind& kind, CRegStringMap& icons, CRegStringMap& types)
    : CPropertyPage(QString::fromLatin1(kind.caption)), m_kind(kind), m_icons(icons), m_types(types)
{
}

CIconListPage::~CIconListPage() = default;

void CIconListPage::SetupUi()
{
    m_ui = std::make_unique<Ui::IconListPage>();
    m_ui->setupUi(this);
    m_ui->listLabel->setText(QString::fromLatin1(m_kind.label));
    // True leaves out the folder entry as well as the default one.
    m_list.entries = [this] { return map_list::Lines(m_icons, true); };
    m_list.onNew = [this] { return OnNew(); };
    m_list.onEdit = [this](const QString& key) { return OnEdit(key); };
    m_list.onDelete = [this](const QString& key) { m_icons.RemoveKey(key.toStdString()); };
    m_list.SetTabStops({kIconListTabStop}, {QStringLiteral("MIME type"), QStringLiteral("Icon")});
    m_list.Attach(m_ui->iconsList, m_ui->newIconButton, m_ui->editIconButton, m_ui->deleteIconButton);
}

void CIconListPage::DoDataExchange(CDataExchange& dx)
{
    std::string folders;
    std::string fallback;
    // The edits are filled from the map only when loading; a reserved key that is absent shows as
    // empty.
    if (!dx.m_bSaveAndValidate) {
        folders = map_list::ValueOf(m_icons, map_list::kFolderKey);
        fallback = map_list::ValueOf(m_icons, map_list::kDefaultKey);
    }
    dx.Text(m_ui->folderIconEdit, folders);
    dx.Text(m_ui->defaultIconEdit, fallback);
    // An emptied edit removes its reserved key rather than storing an empty value.
    if (dx.m_bSaveAndValidate) {
        map_list::StoreReserved(m_icons, map_list::kDefaultKey, fallback);
        map_list::StoreReserved(m_icons, map_list::kFolderKey, folders);
    }
}

void CIconListPage::OnOK()
{
    map_list::StoreReserved(m_icons, map_list::kDefaultKey, m_ui->defaultIconEdit->text().toStdString());
    map_list::StoreReserved(m_icons, map_list::kFolderKey, m_ui->folderIconEdit->text().toStdString());
}

std::optional<QString> CIconListPage::OnNew()
{
    CMimeIconDialog dialog(m_icons, m_types, this);
    return map_list::NewEntry(m_icons, dialog, &CMimeIconDialog::MIMEType, &CMimeIconDialog::IconURL);
}

std::optional<QString> CIconListPage::OnEdit(const QString& key)
{
    CMimeIconDialog dialog(m_icons, m_types, this);
    return map_list::EditEntry(m_icons, key, dialog, &CMimeIconDialog::MIMEType, &CMimeIconDialog::IconURL);
}
