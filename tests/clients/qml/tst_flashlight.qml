// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
import QtQuick 2.15
import QtTest 1.15
import Velto.Flashlight 1.0

// The singleton as a shell uses it, against the real service, manager and
// camera plug-ins on the rig's bus: one toggle at a time, never retried.
// The system the rig stood up (rig.phone) picks the case that fits it.
Item {
    SignalSpy {
        id: finished
        target: Flashlight
        signalName: "toggleFinished"
    }

    function toggleOnce() {
        finished.clear();
        Flashlight.toggle();
        finished.wait(30000);
        return finished.signalArguments[0][0];
    }

    TestCase {
        name: "Torch"
        when: rig.phone === "torch"
        optional: true

        // In order: each case goes on from where the one before left.
        function test_1_readingStartsNothing() {
            tryCompare(Flashlight, "available", true, 30000);
            compare(Flashlight.status, Flashlight.Available);
            compare(Flashlight.on, false);
            compare(rig.servicePid(), 0, "reading on and available started the service");
        }

        function test_2_toggleLights() {
            compare(toggleOnce(), true);
            tryCompare(Flashlight, "on", true, 30000);
            // The guard lights a moment after the service reports it.
            tryVerify(function () { return rig.brightness() === rig.maxBrightness(); }, 5000);
        }

        function test_3_killedServiceComesBack() {
            verify(rig.killService());
            tryCompare(Flashlight, "on", false, 30000);
            // The guard puts out the LED of a process that died.
            tryVerify(function () { return rig.brightness() === "0"; }, 30000);
            compare(Flashlight.available, true);
            compare(toggleOnce(), true, "the first toggle after the kill");
            tryCompare(Flashlight, "on", true, 30000);
            tryVerify(function () { return rig.brightness() === rig.maxBrightness(); }, 5000);
        }

        function test_4_cameraAppTakesIt() {
            verify(rig.takeCamera());
            tryCompare(Flashlight, "on", false, 30000);
            tryVerify(function () { return rig.brightness() === "0"; }, 5000);
            compare(toggleOnce(), false, "a toggle while the camera app holds the camera");
            compare(Flashlight.on, false);
        }
    }

    TestCase {
        name: "NoTorch"
        when: rig.phone === "notorch"
        optional: true

        function test_unavailable() {
            tryCompare(Flashlight, "status", Flashlight.NoTorch, 30000);
            compare(Flashlight.available, false);
            compare(Flashlight.on, false);
        }
    }

    TestCase {
        name: "NoService"
        when: rig.phone === "noservice"
        optional: true

        function test_unavailable() {
            tryCompare(Flashlight, "status", Flashlight.NoService, 30000);
            compare(Flashlight.available, false);
            compare(toggleOnce(), false, "a toggle with no service to start");
        }
    }
}
