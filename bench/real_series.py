"""The real series shipped in data/ besides the ECG (data/README.md has
their sources and licences), loaded as int64 nanoseconds and float64 values."""

from __future__ import annotations

import gzip
from functools import cache
from pathlib import Path

import numpy as np

DATA = Path(__file__).resolve().parent.parent / "data"

# name -> (file, what it is)
REAL_SERIES = {
    "sf_temps_hourly": ("sf_temps_2010_hourly.csv.gz", "San Francisco air temperature, hourly, 2010 (°F)"),
    "seattle_temps_hourly": (
        "seattle_temps_2010_hourly.csv.gz",
        "Seattle air temperature, hourly, 2010 (°F)",
    ),
    "seattle_daily_max": (
        "seattle_weather_2012_2015_daily_max.csv.gz",
        "Seattle daily maximum temperature, 2012-2015 (°C)",
    ),
    "co2_weekly": (
        "co2_mauna_loa_weekly_1958_2001.csv.gz",
        "Mauna Loa CO2, weekly with gaps, 1958-2001 (ppmv)",
    ),
    "sunspots_monthly": ("sunspots_monthly_1749.csv.gz", "monthly mean sunspot number, 1749-2008"),
    "elnino_monthly": (
        "elnino_nino12_sst_monthly_1950_2010.csv.gz",
        "Niño 1+2 sea surface temperature, monthly, 1950-2010 (°C)",
    ),
    "seattle_daily_precipitation": (
        "seattle_weather_2012_2015_daily_precipitation.csv.gz",
        "Seattle daily precipitation, 2012-2015 (mm; 57 % zeros)",
    ),
    "seattle_daily_wind": (
        "seattle_weather_2012_2015_daily_wind.csv.gz",
        "Seattle daily mean wind speed, 2012-2015 (m/s in steps of 0.1)",
    ),
    "msft_monthly_price": (
        "msft_monthly_price_2000_2010.csv.gz",
        "Microsoft share price, monthly, 2000-2010 ($)",
    ),
    "us_employment_monthly": (
        "us_nonfarm_employment_monthly_2006_2015.csv.gz",
        "US nonfarm employment, monthly, 2006-2015 (thousands)",
    ),
    "elec_equip_monthly": (
        "elec_equip_orders_monthly_1995_2016.csv.gz",
        "euro-area electrical equipment turnover index, monthly, 1995-2016",
    ),
    "sunspots_yearly": ("sunspots_yearly_1700_2008.csv.gz", "yearly mean sunspot number, 1700-2008"),
    "us_unemployment_quarterly": (
        "us_unemployment_quarterly_1959_2009.csv.gz",
        "US unemployment rate, quarterly, 1959-2009 (% in steps of 0.1)",
    ),
}


@cache
def load_real(name: str) -> tuple[np.ndarray, np.ndarray]:
    """(timestamps int64 ns, values float64) of one real series, read-only."""
    path = DATA / REAL_SERIES[name][0]
    with gzip.open(path, "rt") as f:
        f.readline()
        rows = [line.split(",") for line in f if line.strip()]
    ts = np.array([int(r[0]) for r in rows], dtype=np.int64)
    vs = np.array([float(r[1]) for r in rows], dtype=np.float64)
    ts.flags.writeable = False
    vs.flags.writeable = False
    return ts, vs
