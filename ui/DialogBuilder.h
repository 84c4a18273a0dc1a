// DialogBuilder: the controls of a dialog template, made as Qt widgets.
//
// Build fills an empty widget (a dialog, or a property page) with the
// template's controls, laid out by Qt layouts as the template's columns, rows
// and groups say, so that the controls follow their texts in every language
// and at any font size. The widget gets the template's title as its window
// title. Every control with an id carries it (CWnd::SetControlId).
//
// What each kind becomes:
//   group     a QGroupBox around a column; an empty text draws a bare frame
//   label     a QLabel, the buddy of the control that follows it in its row
//   static    a QLabel broken at its line feeds; it keeps its place when
//             hidden, so that showing and hiding it never moves the others
//   checkbox  a QCheckBox
//   edit      a QLineEdit; digits: accepts nine digits at most (a number
//             that always fits 32 bits) and is as wide as seven; password: shows what is typed as dots
//   listbox   a QListWidget, one row selected at most
//   button, ok, cancel   a QPushButton; default: the button Enter presses
//   stretch   space that takes what the layout has left
// In a column, consecutive rows that start with a label are set in a grid,
// their labels in one column, so that the fields after them line up.
//
// Notifications: a click on a button or check box calls notify(id,
// CWnd::BN_CLICKED); a change of a list box's selected row by the user (or
// by Qt, not by CListBox, which blocks them) calls notify(id,
// CWnd::LBN_SELCHANGE) once the new row is selected. Controls without id notify nothing.
//
// Threads: the GUI thread only.
#pragma once

#include <QWidget>

#include <functional>

#include "foundation/resources/DialogTemplate.h"

namespace pylo::ui {

class DialogBuilder {
public:
    using Notify = std::function<void(int id, int code)>;

    // Builds root (a template's root node) into widget, which must have no
    // layout yet. False, with nothing built, when root is not a dialog or
    // widget is null or already has a layout.
    static bool Build(const pylo::DialogTemplate::Node& root, QWidget* widget,
                      const Notify& notify);
};

}  // namespace pylo::ui
