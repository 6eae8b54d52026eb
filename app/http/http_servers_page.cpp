/*
 * Lists the HTTP servers, a line each (port, bind address and description), and edits each one in
 * a nested property sheet whose pages come from the makers given to the constructor. New starts
 * from a set of default settings, Edit takes the server out of the list while its sheet runs, and
 * Delete removes it. Adding or deleting a server asks for a restart.
 */
#include "app/http/http_servers_page.h"

#include "ui_http_servers_page.h"

#include "app/kit/message_box.h"
#include "app/kit/nested_sheet.h"
#include "app/shared/access_control_page.h"
#include "app/shared/folder_check.h"
#include "config/config_lists.h"
#include "config/http_server_config.h"

// For a server on port 80 the line starts with "80", a tab, the address as FormatBindAddress
// writes it, a tab, then the description; the tabs mark the list's columns.
QString ServerLine(const CHTTPServerConfig& config)
{
    auto service = config.GetSettings();
    return QStringLiteral("%1\t%2\t%3")
        .arg(service->port)
        .arg(QString::fromStdString(FormatBindAddress(service->address)))
        .arg(QString::fromStdString(config.GetHTTPSettings()->description));
}

CHTTPServersPage::CHTTPServersPage(CHTTPServerConfigList& servers, std::vector<ServerPageMaker> pages)
    : CPropertyPage(QStringLiteral("HTTP")), m_servers(servers), m_pages(std::move(pages))
{
}

CHTTPServersPage::~CHTTPServersPage() = default;

void CHTTPServersPage::SetupUi()
{
    m_ui = std::make_unique<Ui::HTTPServersPage>();
    m_ui->setupUi(this);
    m_list.entries = [this] {
        std::vector<CListPattern::Entry> lines;
        for (const CHTTPServerConfig& server : m_servers)
            lines.push_back({ServerLine(server), ElementKey(server)});
        return lines;
    };
    m_list.onNew = [this] { return OnNew(); };
    m_list.onEdit = [this](const QString& key) { return OnEdit(key); };
    m_list.onDelete = [this](const QString& key) { OnDelete(key); };
    m_list.SetTabStops({kServersListPortWidth, kServersListAddressWidth},
                       {QStringLiteral("Port"), QStringLiteral("Address"), QStringLiteral("Description")});
    m_list.Attach(m_ui->serversList, m_ui->newServerButton, m_ui->editServerButton, m_ui->deleteServerButton);
}

int CHTTPServersPage::RunServerSheet(CHTTPServerConfig& config, bool isNew)
{
    // Each maker builds a page over the sheet's config and is given the whole server list; a maker
    // that answers no page adds none. kNewEntryProperty tells the pages whether the server is new.
    bool ok = EditInNestedSheet(*this, kServerSheetCaptionId, config,
                                [this, isNew](CPropertySheetPlus& sheet, CHTTPServerConfig& copy) {
                                    sheet.setProperty(kNewEntryProperty, isNew);
                                    for (const auto& make : m_pages)
                                        if (std::unique_ptr<CPropertyPage> page = make(copy, &m_servers))
                                            sheet.AddPage(std::move(page));
                                });
    // The sheet's yes or no becomes the OK or Cancel that the callers compare with.
    return ok ? kIdOk : kIdCancel;
}

std::optional<QString> CHTTPServersPage::OnNew()
{
    CHTTPServerConfig config;
    // The settings are held as shared constant objects: each is copied, changed, and set back
    // whole.
    CServiceSettings service = *config.GetSettings();
    service.port = 80;
    service.enabled = 1;
    service.address = 0;
    service.maxUsers = 50;
    service.useDNS = 0;
    service.connTimeout = 0;
    service.useSSL = 0;
    service.sslOnly = 0;
    service.sslPort = 443;
    config.SetSettings(std::make_shared<const CServiceSettings>(std::move(service)));
    CHTTPSettings http = *config.GetHTTPSettings();
    http.dirBrowsing = 1;
    http.cgiTimeout = 0;
    http.defaultFile = "default.html";
    http.rootDir = DefaultRootDir();
    config.SetHTTPSettings(std::make_shared<const CHTTPSettings>(std::move(http)));

    // Cancel leaves the list untouched and answers nothing, so no refill runs.
    if (RunServerSheet(config, true) != kIdOk)
        return std::nullopt;
    CHTTPServerConfig& added = m_servers.AddTail(config);
    // A new server listens only after a restart, changed or not.
    SetRestart();
    return ElementKey(added);
}

std::optional<QString> CHTTPServersPage::OnEdit(const QString& key)
{
    CHTTPServerConfig* selected = FindElement(m_servers, key);
    if (!selected)
        return std::nullopt;
    CHTTPServerConfig copy(*selected);
    const std::size_t position = m_servers.PositionOf(selected);
    // While the sheet runs, the pages are given the list without the server being edited.
    m_servers.Remove(selected);
    // Cancel puts the server back where it was: the list's order is the
    // order the servers start in.
    if (RunServerSheet(copy, false) != kIdOk)
        return ElementKey(m_servers.Insert(position, copy));
    // OK appends the server, so an edited server moves to the end of the list and of the start
    // order.
    return ElementKey(m_servers.AddTail(copy));
}

void CHTTPServersPage::OnDelete(const QString& key)
{
    // A key that matches no server deletes nothing and asks for no restart.
    if (CHTTPServerConfig* selected = FindElement(m_servers, key)) {
        m_servers.Remove(selected);
        SetRestart();
    }
}
