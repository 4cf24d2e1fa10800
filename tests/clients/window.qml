// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
import QtQuick 2.15
import Velto.Flashlight 1.0

// The page as a settings app embeds it.
FlashlightPage {
    width: 360
}
