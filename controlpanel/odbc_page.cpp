/*
 * Provides the property page that lists the service's ODBC data sources by name and driver. From
 * there a source can be deleted after a check and a confirmation, or imported through
 * CImportODBCDialog, after which the list is filled again. DataSourceLines builds the list lines
 * from a data-source file; the import dialog uses it for the user's file.
 */
#include "controlpanel/odbc_page.h"

#include "ui_odbc_page.h"

#include "app/kit/message_box.h"
#include "controlpanel/import_odbc_dialog.h"
#include "controlpanel/odbc_sources.h"

std::vector<CListPattern::Entry> DataSourceLines(const std::string& file)
{
    std::vector<CListPattern::Entry> lines;
    for (const CDataSourceEntry& source : ListDataSources(file)) {
        QString name = QString::fromStdString(source.name);
        // Each line carries shown text and the source name. For example, "Sales" with the driver
        // "SQL Server" becomes "Sales\tSQL Server", and its tab lines up with kDataSourceTabStop.
        // The name is what the delete handler receives.
        lines.push_back({name + QLatin1Char('\t') + QString::fromStdString(source.driver), name});
    }
    return lines;
}

CODBCSourcesPage::CODBCSourcesPage() : CPropertyPage(QStringLiteral("ODBC")) {}

CODBCSourcesPage::~CODBCSourcesPage() = default;

void CODBCSourcesPage::SetupUi()
{
    m_ui = std::make_unique<Ui::ODBCSourcesPage>();
    m_ui->setupUi(this);
    connect(m_ui->importButton, &QPushButton::clicked, this, &CODBCSourcesPage::OnImport);
}

bool CODBCSourcesPage::OnInitDialog()
{
    bool result = CPropertyPage::OnInitDialog();
    m_list.entries = [] { return DataSourceLines(ServiceDataSourceFile()); };
    m_list.onDelete = [this](const QString& name) { OnDelete(name); };
    m_list.SetTabStops({kDataSourceTabStop}, {QStringLiteral("Data source"), QStringLiteral("Driver")});
    m_list.Attach(m_ui->dataSourcesList, nullptr, nullptr, m_ui->deleteButton, false);
    return result;
}

void CODBCSourcesPage::OnDelete(const QString& name)
{
    // A name that DataSourceNameFault objects to is reported and never offered for deletion.
    if (std::string fault = DataSourceNameFault(name.toStdString()); !fault.empty()) {
        VelmoraMessageBox(this, QString::fromStdString(fault), kMbOk | kMbIconExclamation);
        return;
    }
    // kMbDefButton2 makes No the default, so Return does not delete.
    if (VelmoraMessageBox(this, kDeleteDataSourcePromptId, kMbYesNo | kMbDefButton2) != kIdYes)
        return;
    DeleteDataSource(name.toStdString(), ServiceDataSourceFile());
}

void CODBCSourcesPage::OnImport()
{
    CImportODBCDialog dialog(this);
    dialog.DoModal();
    // The list is refilled whatever the dialog's outcome, because an import writes straight to the
    // service file.
    m_list.Refill();
}
