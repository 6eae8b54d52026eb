/*
 * Loads the QNS table from a registry key and edits it on a page whose list is driven by
 * CListPattern callbacks. LoadQNSTableForEditing empties the table and refills it from the key's
 * values: each value name is parsed as an address, and each value's data is kept as the host name.
 * SetupUi gives the list its columns and callbacks, and OnInitDialog then attaches the list to the
 * widgets SetupUi created. Every list line is keyed by its address as a decimal number, which
 * onEdit and onDelete turn back into the address.
 */
#include "app/shared/qns_page.h"

#include "ui_qns_page.h"

#include "app/kit/message_box.h"
#include "app/shared/qns_host_dialog.h"
#include "config/qns_config.h"
#include "config/registry_helpers.h"

#include <optional>

namespace {

// The key is the address in decimal, e.g. 16909060 for 0x01020304; the callbacks read it back with
// toUInt.
QString KeyOf(std::uint32_t address) { return QString::number(address); }

} // namespace

void LoadQNSTableForEditing(CQNSConfig& table, const platform::RegistryKey& root, std::string_view path)
{
    // The table is emptied first, so a key that cannot be opened leaves it empty rather than
    // holding earlier entries.
    table.RemoveAll();
    platform::RegistryKey key;
    if (root.Open(path, key) != platform::kErrorSuccess)
        return;
    std::uint32_t count = 0;
    // Only the value count is asked for; each value is then read by its index.
    key.QueryInfo(nullptr, &count);
    for (std::uint32_t index = 0; index < count; ++index) {
        std::string name;
        std::string host;
        // A value that cannot be read as a string is skipped, and the loop goes on with the next
        // index.
        if (RegEnumValueString(key, index, name, host) != platform::kErrorSuccess)
            continue;
        std::uint32_t address = 0;
        // A value whose name does not parse as an address is skipped rather than treated as an
        // error.
        if (!ParseQNSAddress(QString::fromStdString(name), address))
            continue;
        table.SetAt(address, std::move(host));
    }
}

CQNSPage::CQNSPage(CQNSConfig& table) : CPropertyPage(QStringLiteral("QNS")), m_table(table) {}

CQNSPage::~CQNSPage() = default;

void CQNSPage::SetupUi()
{
    m_ui = std::make_unique<Ui::QNSPage>();
    m_ui->setupUi(this);
    m_list.SetTabStops({kQNSListTabStop}, {QStringLiteral("Address"), QStringLiteral("Host name")},
                       m_ui->hostNamesList);
    // The lines are rebuilt from the table on each call; a tab splits address from host to match
    // the two columns set above.
    m_list.entries = [this] {
        std::vector<CListPattern::Entry> lines;
        for (const auto& [address, name] : m_table.GetEntries())
            lines.push_back({FormatQNSAddress(address) + QLatin1Char('\t') + QString::fromStdString(name),
                             KeyOf(address)});
        return lines;
    };
    // On Cancel nothing is added and no key is returned; on OK the dialog's pair is stored and its
    // key returned.
    m_list.onNew = [this]() -> std::optional<QString> {
        CQNSHostDialog dialog(m_table, this);
        if (dialog.DoModal() != kIdOk)
            return std::nullopt;
        m_table.SetAt(dialog.m_address, dialog.m_hostName);
        return KeyOf(dialog.m_address);
    };
    m_list.onEdit = [this](const QString& key) -> std::optional<QString> {
        const std::uint32_t address = key.toUInt();
        CQNSConfig::Table entries = m_table.GetEntries();
        auto found = entries.find(address);
        // The key names an address no longer in the table, so there is nothing to edit.
        if (found == entries.end())
            return std::nullopt;
        CQNSHostDialog dialog(m_table, this);
        dialog.m_address = address;
        dialog.m_hostName = found->second;
        // Out of the table while the dialog runs, so an unchanged address
        // is no duplicate; back in, as the dialog leaves it, either way.
        m_table.RemoveKey(address);
        dialog.DoModal();
        m_table.SetAt(dialog.m_address, dialog.m_hostName);
        // The key returned is the address the entry ends under, which differs from key when the
        // dialog changed it.
        return KeyOf(dialog.m_address);
    };
    m_list.onDelete = [this](const QString& key) { m_table.RemoveKey(key.toUInt()); };
}

bool CQNSPage::OnInitDialog()
{
    bool result = CPropertyPage::OnInitDialog();
    // Attach follows the base init and needs the widgets SetupUi made.
    m_list.Attach(m_ui->hostNamesList, m_ui->newHostButton, m_ui->editHostButton, m_ui->deleteHostButton);
    return result;
}
