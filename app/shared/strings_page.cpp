/*
 * Lists and edits the named strings of a macro scope through a CListPattern list. Each line is the
 * name and the text split by a tab, keyed by the name. New, edit and delete change the scope
 * directly, and each marks a restart. Find walks the scope in order to turn a name back into a
 * position, since the scope is read and changed by position.
 */
#include "app/shared/strings_page.h"

#include "ui_strings_page.h"

#include "app/kit/message_box.h"
#include "app/shared/edit_string_dialog.h"
#include "macro/macro_context.h"

namespace {

// The position of the string named name in the scope, or none.
CMacroContext::Position Find(const CMacroContext& scope, const std::string& name)
{
    std::string held;
    std::string text;
    for (CMacroContext::Position at = scope.GetStartPosition(); at != CMacroContext::kNoPosition;) {
        // GetNextMacro advances at, so the current string's position is saved before the call.
        CMacroContext::Position here = at;
        scope.GetNextMacro(at, held, text);
        if (held == name)
            return here;
    }
    // A name not in the scope gives kNoPosition, which the callers pass on to GetMacroAt or
    // RemoveMacro.
    return CMacroContext::kNoPosition;
}

} // namespace

CStringsPage::CStringsPage(CMacroContext& scope, const DefaultStringRow* table)
    : CPropertyPage(QStringLiteral("Strings")), m_scope(scope), m_table(table)
{
}

CStringsPage::~CStringsPage() = default;

void CStringsPage::SetupUi()
{
    m_ui = std::make_unique<Ui::StringsPage>();
    m_ui->setupUi(this);
    // The lines are rebuilt from the scope on each call, in the scope's own order.
    m_list.entries = [this] {
        std::vector<CListPattern::Entry> lines;
        std::string name;
        std::string text;
        for (CMacroContext::Position at = m_scope.GetStartPosition(); at != CMacroContext::kNoPosition;) {
            m_scope.GetNextMacro(at, name, text);
            QString key = QString::fromStdString(name);
            lines.push_back({key + QLatin1Char('\t') + QString::fromStdString(text), key});
        }
        return lines;
    };
    m_list.onNew = [this] { return OnNew(); };
    m_list.onEdit = [this](const QString& key) { return OnEdit(key); };
    m_list.onDelete = [this](const QString& key) { OnDelete(key); };
    m_list.SetTabStops({kStringsTabStop}, {QStringLiteral("Name"), QStringLiteral("Text")});
    m_list.Attach(m_ui->stringsList, m_ui->newStringButton, m_ui->editStringButton, m_ui->deleteStringButton);
}

std::optional<QString> CStringsPage::OnNew()
{
    CEditStringDialog dialog(m_scope, m_table, this);
    if (dialog.DoModal() != kIdOk)
        return std::nullopt;
    // Only an OK dialog changes the scope and marks the restart; Cancel leaves both alone.
    m_scope.SetStringMacro(dialog.Name, dialog.Text);
    SetRestart();
    return QString();
}

std::optional<QString> CStringsPage::OnEdit(const QString& key)
{
    const std::string name = key.toStdString();
    CMacroContext::Position at = Find(m_scope, name);
    CEditStringDialog dialog(m_scope, m_table, this);
    // A name no longer in the scope gives kNoPosition, and then no edit happens.
    if (!m_scope.GetMacroAt(at, dialog.Name, dialog.Text))
        return std::nullopt;
    // The text is saved before the dialog runs, because Cancel has to put the string back as it
    // was.
    const std::string text = dialog.Text;
    // Out of the scope while the dialog runs, so keeping the name is no duplicate.
    m_scope.RemoveMacro(at);
    if (dialog.DoModal() != kIdOk) {
        // A refused OK has already read the fields: Cancel restores the string as given.
        dialog.Name = name;
        dialog.Text = text;
    }
    m_scope.SetStringMacro(dialog.Name, dialog.Text);
    SetRestart();
    // The key returned is the name as FoldKey folds it, not as typed.
    return QString::fromStdString(FoldKey(dialog.Name));
}

void CStringsPage::OnDelete(const QString& key)
{
    // The restart is marked whether or not the name was found.
    m_scope.RemoveMacro(Find(m_scope, key.toStdString()));
    SetRestart();
}
