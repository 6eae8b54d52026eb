/*
 * Lists URL redirections, one line per URL (the URL, a tab, the target), and edits them in the
 * redirected URL dialog. New stores the dialog's pair under the folded URL. Edit takes the entry
 * out of the map while the dialog runs and stores it back whether the dialog ends with OK or
 * Cancel.
 */
#include "app/http/redirections_page.h"

#include "ui_redirections_page.h"

#include "app/http/redirected_url_dialog.h"
#include "app/kit/message_box.h"
#include "config/string_maps.h"

namespace {
// Where the target starts, in dialog units.
constexpr int kTargetTabStop = 20;
} // namespace

CRedirectionsPage::CRedirectionsPage(CRedirectionMap& redirections)
    : CPropertyPage(QStringLiteral("Redirections")), m_redirections(redirections)
{
}

CRedirectionsPage::~CRedirectionsPage() = default;

void CRedirectionsPage::SetupUi()
{
    m_ui = std::make_unique<Ui::RedirectionsPage>();
    m_ui->setupUi(this);
    m_list.entries = [this] {
        std::vector<CListPattern::Entry> lines;
        for (const auto& [url, target] : m_redirections.GetEntriesAsHeld())
            lines.push_back({QString::fromStdString(url + '\t' + target), QString::fromStdString(url)});
        return lines;
    };
    m_list.onNew = [this] { return OnNew(); };
    m_list.onEdit = [this](const QString& key) { return OnEdit(key); };
    m_list.onDelete = [this](const QString& key) { m_redirections.RemoveKey(key.toStdString()); };
    m_list.SetTabStops({kTargetTabStop}, {QStringLiteral("URL"), QStringLiteral("Redirected to")});
    m_list.Attach(m_ui->redirectionsList, m_ui->newRedirectionButton, m_ui->editRedirectionButton,
                  m_ui->deleteRedirectionButton);
}

std::optional<QString> CRedirectionsPage::OnNew()
{
    CRedirectedURLDialog dialog(this);
    if (dialog.DoModal() != kIdOk)
        return std::nullopt;
    // A redirection already under the same folded URL is replaced; the empty key selects the first
    // line.
    m_redirections.SetAt(FoldKey(dialog.URL), dialog.Target);
    return QString();
}

std::optional<QString> CRedirectionsPage::OnEdit(const QString& key)
{
    CRedirectedURLDialog dialog(this);
    const std::string url = key.toStdString();
    {
        CEventLockHolder hold(m_redirections.GetLock());
        // The target is read straight into the dialog under the map's lock; a URL no longer there
        // ends the edit with no refill.
        if (!m_redirections.Lookup(url, dialog.Target))
            return std::nullopt;
    }
    dialog.URL = url;
    const std::string target = dialog.Target;
    // Out of the map while the dialog runs; on Cancel the URL and target as given are stored
    // again.
    m_redirections.RemoveKey(url);
    if (dialog.DoModal() != kIdOk) {
        dialog.URL = url;
        dialog.Target = target;
    }
    std::string stored = FoldKey(dialog.URL);
    m_redirections.SetAt(stored, dialog.Target);
    return QString::fromStdString(stored);
}
