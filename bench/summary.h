// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef SUMMARY_H
#define SUMMARY_H

#include "results.h"

#include <QJsonObject>

// Derives the floor of a toggle, then judges every target: the results as
// the file holds them, with "ratios" and "targets".
QJsonObject assess(Results &results);

// The table of figures, the targets with pass or MISS, and what a phone
// pays: its cold touch, and the manager kept for the session.
void printSummary(const Results &results, const QJsonObject &assessed);

#endif // SUMMARY_H
