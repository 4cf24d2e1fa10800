// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#ifndef MEASURES_H
#define MEASURES_H

#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

// What every part of the bench measures with.
namespace Measures {

// The baseline program's name when the bus starts it.
inline const QString BaselineName = QStringLiteral("com.velto.FlashlightBench.Baseline");

inline qint64 clockNs(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline qint64 now()
{
    return clockNs(CLOCK_MONOTONIC);
}

inline double quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const double pos = q * double(values.size() - 1);
    const size_t below = size_t(pos);
    const size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (pos - double(below));
}

inline double median(const std::vector<double> &values)
{
    return quantile(values, 0.5);
}

inline double round2(double value)
{
    return std::round(value * 100) / 100;
}

inline void progress(const char *text)
{
    std::fprintf(stderr, "flashlight-bench: %s\n", text);
}

} // namespace Measures

#endif // MEASURES_H
