/*
 * Every message box goes through one answerer pointer, which is the Qt answerer unless
 * SetMessageBoxes replaces it. The Qt answerer turns the type flags into a QMessageBox: the icon
 * bits (0xF0) choose the icon, the low bits choose the buttons, and the box's result maps back to
 * kIdOk, kIdCancel, kIdYes or kIdNo. String-table texts are read as Latin-1, and the product name
 * titles each box.
 */
#include "app/kit/message_box.h"

#include "resources/string_table.h"

#include <QMessageBox>

namespace {

constexpr unsigned kProductNameId = 0xE000;

class QtMessageBoxes : public IMessageBoxes {
public:
    // The help id goes unused here.
    int Show(QWidget* parent, const QString& text, unsigned type, unsigned) override
    {
        QMessageBox box(parent);
        box.setWindowTitle(ApplicationTitle());
        box.setText(text);
        // Any icon bits other than exclamation and stop, including none, give the information
        // icon.
        switch (type & 0xF0) {
        case kMbIconExclamation:
            box.setIcon(QMessageBox::Warning);
            break;
        case kMbIconStop:
            box.setIcon(QMessageBox::Critical);
            break;
        default:
            box.setIcon(QMessageBox::Information);
            break;
        }
        switch (type & kMbButtonMask) {
        case kMbYesNo:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            // A Yes/No box always shows the question icon, whatever icon bits type carries.
            box.setIcon(QMessageBox::Question);
            box.setDefaultButton(type & kMbDefButton2 ? QMessageBox::No : QMessageBox::Yes);
            break;
        case kMbYesNoCancel:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
            box.setDefaultButton(QMessageBox::Cancel);
            break;
        case kMbOkCancel:
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            break;
        default:
            box.setStandardButtons(QMessageBox::Ok);
            break;
        }
        switch (box.exec()) {
        case QMessageBox::Yes:
            return kIdYes;
        case QMessageBox::No:
            return kIdNo;
        case QMessageBox::Cancel:
            return kIdCancel;
        default:
            // Closing an OK box answers OK; closing a Yes/No box is No, a
            // Yes/No/Cancel box Cancel.
            if ((type & kMbButtonMask) == kMbYesNoCancel)
                return kIdCancel;
            return (type & kMbButtonMask) == kMbYesNo ? kIdNo : kIdOk;
        }
    }
};

QtMessageBoxes g_default;
IMessageBoxes* g_answerer = &g_default;

} // namespace

IMessageBoxes& MessageBoxes() { return *g_answerer; }

// Null puts the Qt answerer back, so MessageBoxes never dereferences null.
void SetMessageBoxes(IMessageBoxes* answerer) { g_answerer = answerer ? answerer : &g_default; }

QString LoadQString(unsigned stringId)
{
    const char* text = LoadStringById(stringId);
    return text ? QString::fromLatin1(text) : QString();
}

QString ApplicationTitle()
{
    QString title = LoadQString(kProductNameId);
    // Without a table entry for the product name, the title falls back to the built-in name.
    return title.isEmpty() ? QStringLiteral("Velmora") : title;
}

int VelmoraMessageBox(QWidget* parent, const QString& text, unsigned type, unsigned helpId)
{
    return MessageBoxes().Show(parent, text, type, helpId);
}

int VelmoraMessageBox(QWidget* parent, unsigned stringId, unsigned type)
{
    return MessageBoxes().Show(parent, LoadQString(stringId), type, stringId);
}
