#!/usr/bin/python3
"""Writes a CSV export of about the given size, from a fixed seed, for the
compression benchmark and for trying files.compress by hand.

    bench/export_csv.py [--kind orders|erp] BYTES PATH

orders: a web shop's order lines with random ids, prices and customer
        addresses; compresses about 3.5 times (bench/compress.sh uses it).
erp:    an ERP's order export with product and customer master data
        repeated in every line (names, addresses, descriptions); compresses
        about 12 times, as such exports do: 60 MB of it fits a 10 MB limit
        once zipped.
"""

import argparse
import random


def orders(rnd):
    cities = ["Berlin", "Hamburg", "M\u00fcnchen", "K\u00f6ln", "Paris", "Lyon", "Madrid",
              "Sevilla", "Roma", "Milano", "Wien", "Z\u00fcrich", "Amsterdam", "K\u00f8benhavn",
              "Stockholm", "Oslo", "Helsinki", "Warszawa", "Praha", "Lisboa"]
    statuses = ["shipped", "pending", "cancelled", "returned", "delivered"]
    carriers = ["DHL", "UPS", "DPD", "GLS", "La Poste"]
    yield ("order_id,customer_id,created_at,city,country,sku,quantity,unit_price,total,"
           "currency,status,carrier,email\n")
    order = 4_000_000
    while True:
        q = rnd.randint(1, 12)
        price = rnd.randint(199, 49999) / 100
        city = rnd.choice(cities)
        yield ("%d,%d,2024-%02d-%02dT%02d:%02d:%02dZ,%s,%s,SKU-%05d,%d,%.2f,%.2f,EUR,%s,%s,"
               "customer%d@example.com\n" % (
                   order, rnd.randint(1, 400000), rnd.randint(1, 12), rnd.randint(1, 28),
                   rnd.randint(0, 23), rnd.randint(0, 59), rnd.randint(0, 59), city,
                   city[:2].upper(), rnd.randint(0, 30000), q, price, q * price,
                   rnd.choice(statuses), rnd.choice(carriers), rnd.randint(1, 400000)))
        order += 1


def erp(rnd):
    words = ("steel oak blue large small premium classic outdoor kitchen garden office chair "
             "table lamp shelf cable adapter set pack box").split()
    products = [("SKU-%05d" % (10000 + i), " ".join(rnd.choice(words) for _ in range(3)).title(),
                 " ".join(rnd.choice(words) for _ in range(12)), rnd.randint(199, 9999) / 100)
                for i in range(60)]
    streets = ["Hauptstra\u00dfe", "Bahnhofstra\u00dfe", "Gartenweg", "Schillerstra\u00dfe",
               "Lindenallee"]
    cities = [("10115", "Berlin"), ("20095", "Hamburg"), ("80331", "M\u00fcnchen"),
              ("50667", "K\u00f6ln")]
    customers = []
    for i in range(300):
        postcode, city = rnd.choice(cities)
        customers.append((100000 + i, "Kunde %d GmbH" % i,
                          "%s %d" % (rnd.choice(streets), rnd.randint(1, 99)), postcode, city))
    yield ("order_id;order_date;customer_id;customer_name;street;zip;city;country;sku;product;"
           "description;quantity;unit_price;currency;status;warehouse\n")
    order, day = 5_000_000, 0
    while True:
        c, p = rnd.choice(customers), rnd.choice(products)
        if order % 400 == 0:
            day += 1
        yield "%d;2024-%02d-%02d;%d;%s;%s;%s;%s;DE;%s;%s;%s;%d;%.2f;EUR;%s;%s\n" % (
            order, 1 + (day // 28) % 12, 1 + day % 28, c[0], c[1], c[2], c[3], c[4], p[0], p[1],
            p[2], rnd.randint(1, 5), p[3], rnd.choice(["shipped", "delivered"]),
            rnd.choice(["WH-NORD", "WH-SUED"]))
        order += 1


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--kind", choices=["orders", "erp"], default="orders")
    p.add_argument("bytes", type=int)
    p.add_argument("path")
    args = p.parse_args()
    rnd = random.Random(20240203)
    lines = (orders if args.kind == "orders" else erp)(rnd)
    size = 0
    with open(args.path, "w", encoding="utf-8", newline="\n") as out:
        batch = []
        for line in lines:
            batch.append(line)
            size += len(line.encode())
            if size >= args.bytes:
                break
            if len(batch) == 10000:
                out.write("".join(batch))
                batch = []
        out.write("".join(batch))


if __name__ == "__main__":
    main()
