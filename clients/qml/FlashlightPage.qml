// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
import QtQuick 2.15
import QtQuick.Controls 2.15
import Velto.Flashlight 1.0

// The torch as a settings page shows it: a switch with its label, and why
// the switch cannot be used or did nothing. A settings app embeds it
// (FlashlightPage { }); qmlscene or qml shows this file on its own.
Pane {
    id: page

    // The service refused the last toggle; until the torch changes.
    property bool refused: false

    readonly property string reason: {
        if (Flashlight.status === Flashlight.NoTorch)
            return qsTr("No torch on this device");
        if (Flashlight.status === Flashlight.NoService)
            return qsTr("Service not installed");
        if (refused)
            return qsTr("The camera is in use");
        return "";
    }

    implicitWidth: 360
    padding: 16

    Connections {
        target: Flashlight
        function onToggleFinished(started) {
            page.refused = !started;
        }
        function onOnChanged() {
            page.refused = false;
        }
    }

    Column {
        width: parent.width
        spacing: 4

        Item {
            width: parent.width
            implicitHeight: torch.implicitHeight

            Label {
                anchors.left: parent.left
                anchors.right: torch.left
                anchors.verticalCenter: parent.verticalCenter
                text: qsTr("Torch")
                elide: Text.ElideRight
                enabled: torch.enabled
            }
            Switch {
                id: torch
                objectName: "torchSwitch"
                anchors.right: parent.right
                Accessible.name: qsTr("Torch")
                checked: Flashlight.on
                enabled: Flashlight.available
                onToggled: {
                    // The switch shows the torch, not the click: the
                    // service's change moves it.
                    checked = Qt.binding(function () { return Flashlight.on; });
                    Flashlight.toggle();
                }
            }
        }

        Label {
            objectName: "reason"
            width: parent.width
            visible: text !== ""
            text: page.reason
            wrapMode: Text.Wrap
            font.pointSize: Qt.application.font.pointSize * 0.9
            opacity: 0.7
        }
    }
}
