#include "controlpanel/applet_sheet.h"

#include "app/kit/message_box.h"
#include "app/restart_service.h"
#include "app/settings_pages.h"
#include "app/settings_sheet.h"
#include "controlpanel/odbc_page.h"
#include "app/shared/service_manager.h"
#include "controlpanel/service_page.h"
#include "platform/service_status.h"

const CSettingsPageVariant& AppletPageVariant()
{
    static const CSettingsPageVariant variant{
        // On a far root the page asks that machine, by the name the sheet has.
        [](CSettingsWork& work) { return std::make_unique<CServicePage>(work.machine, work.root.Remote()); },
        [](CPropertySheetPlus& sheet, CSettingsWork&) { sheet.AddPage(std::make_unique<CODBCSourcesPage>()); }};
    return variant;
}

void AddAppletPages(CSettingsSheet& settings) { settings.AddStandardPages(&AppletPageVariant()); }

int RunAppletSettingsSheet(QWidget* parent, const platform::RegistryKey& root, const char* machine)
{
    return RunSettingsSheet(parent, root, machine, &AppletPageVariant());
}

void RunAppletSettings(QWidget* parent)
{
    if (!RunAppletSettingsSheet(parent, platform::RegistryKey::LocalMachine(), nullptr))
        return;
    const std::shared_ptr<IServiceManager> services = OpenServiceManager({});
    // A service that is not installed has nothing to restart: the servers
    // that start later read the saved settings anyway.
    if (services->QueryState(kVelmoraServiceName) < 0)
        return;
    if (VelmoraMessageBox(parent, kRestartPromptId, kMbYesNo) != kIdYes)
        return;
    // Left paused by the restart, as designed: say so rather than nothing.
    if (services->QueryState(kVelmoraServiceName) == static_cast<int>(platform::kServicePaused)) {
        VelmoraMessageBox(parent, PausedNotRestartedText({}), kMbOk);
        return;
    }
    if (!services->Restart(kVelmoraServiceName))
        VelmoraMessageBox(parent, kRestartFailedId, kMbOk | kMbIconStop);
}
