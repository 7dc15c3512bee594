#ifndef TUMOUFRMADGUIDE_H
#define TUMOUFRMADGUIDE_H

#include "tumouser_global.h"

#include <QFrame>

#include <memory>

namespace Ui {
class TumoUFrmADGuide;
}

// An empty guide or advertisement area for the host to fill through its named frames ("frame",
// "frame_2", "frame_3") and its style sheet, with a close button "btnClose" at the top right.
// A click on it emits onClose(); hiding or deleting the frame is up to the host.
class TUMOUSER_EXPORT TumoUFrmADGuide : public QFrame
{
    Q_OBJECT

public:
    explicit TumoUFrmADGuide(QWidget* parent = nullptr);
    ~TumoUFrmADGuide() override;

Q_SIGNALS:
    void onClose();

protected:
    // Retranslates the frame's texts when the application's language changes.
    void changeEvent(QEvent* event) override;

private:
    std::unique_ptr<Ui::TumoUFrmADGuide> m_ui;
};

#endif // TUMOUFRMADGUIDE_H
