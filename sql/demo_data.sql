-- Demo cases for tarvelin, generated inside the server so that no tool but
-- the MariaDB client is needed. Every value comes from CRC32 of the row
-- number, so each load gives the same 6,000 rows.
--
-- The story: five insurance partners (ids 1 to 5) send roadside-assistance
-- cases: towing, batteries, tyres, fuel and lock-outs, across Thailand from
-- 2022 to 2025, with volume growing over the years. Partner 6 has signed up
-- but has not sent a case yet, so it has no rows at all.
--
-- Handy keywords: "สมชาย" (customer_name), "081" (customer_phone),
-- "Vios" (vehicle_label), "ALZ-2023" (partner_ref), "C2022-0001" (case_no).
-- Every 40th row repeats the partner and report time of the row before it,
-- so equal report times occur; a few cases were keyed in days late, so
-- case_id order is not quite report-time order.
--
-- Loading again replaces the rows with the same ones.

SET NAMES utf8mb4;

TRUNCATE TABLE service_cases;

INSERT INTO service_cases
  (case_no, reported_at, status, case_service_code, customer_name, customer_phone,
   vehicle_label, partner_ref, partner_company_id)
SELECT
  CONCAT('C', YEAR(reported_at), '-',
         LPAD(ROW_NUMBER() OVER (PARTITION BY YEAR(reported_at) ORDER BY entered_at, n), 6, '0')),
  reported_at,
  status,
  case_service_code,
  customer_name,
  customer_phone,
  vehicle_label,
  CONCAT(ELT(partner_company_id, 'ALZ', 'TIP', 'VRI', 'BKI', 'MTI'), '-', YEAR(reported_at), '-',
         LPAD(ROW_NUMBER() OVER (PARTITION BY partner_company_id, YEAR(reported_at)
                                 ORDER BY entered_at, n), 6, '0')),
  partner_company_id
FROM (
  SELECT
    n,
    partner_company_id,
    reported_at,
    -- About one case in 33 was keyed in one to four days after the call.
    reported_at + INTERVAL IF(h_case MOD 33 = 0, 1 + h_case MOD 4, 0) DAY AS entered_at,
    -- Older cases are mostly closed; the last two months still have open work.
    CASE
      WHEN reported_at >= '2025-11-01' THEN
        CASE
          WHEN h_case MOD 100 < 35 THEN 'completed'
          WHEN h_case MOD 100 < 45 THEN 'canceled'
          WHEN h_case MOD 100 < 65 THEN 'pending'
          WHEN h_case MOD 100 < 80 THEN 'in_progress'
          ELSE 'assigned'
        END
      ELSE
        CASE
          WHEN h_case MOD 100 < 76 THEN 'completed'
          WHEN h_case MOD 100 < 92 THEN 'canceled'
          WHEN h_case MOD 100 < 95 THEN 'pending'
          WHEN h_case MOD 100 < 97 THEN 'in_progress'
          ELSE 'assigned'
        END
    END AS status,
    CASE
      WHEN (h_case DIV 100) MOD 100 < 38 THEN 'TOW'
      WHEN (h_case DIV 100) MOD 100 < 58 THEN 'BATT'
      WHEN (h_case DIV 100) MOD 100 < 78 THEN 'TIRE'
      WHEN (h_case DIV 100) MOD 100 < 88 THEN 'FUEL'
      ELSE 'LOCK'
    END AS case_service_code,
    -- 24 names shared by 500 customers: common names recur with other phones.
    ELT(1 + customer MOD 24,
        'สมชาย ใจดี', 'Somchai Jaidee', 'นภา ศรีสุข', 'John Miller',
        'สมหญิง รักไทย', 'Nattapong Srisuk', 'วิชัย พงษ์ไพบูลย์', 'Anan Wongsawat',
        'ปิยะนุช แก้วมณี', 'Emily Carter', 'ธนากร บุญมา', 'Kittisak Chaiyaporn',
        'สุภาพร ทองดี', 'Hiroshi Tanaka', 'อรุณี สายสุวรรณ', 'Maria Santos',
        'ประเสริฐ มั่นคง', 'Pimchanok Rattanakul', 'กมล เพชรรัตน์', 'Sean O''Brien',
        'สมชาย วงศ์ใหญ่', 'Siriporn Kaewkla', 'ณัฐวุฒิ ศรีวงศ์', 'Somsak Thongchai') AS customer_name,
    -- One customer in 60 gave no number.
    IF(customer MOD 60 = 7, '',
       CONCAT(ELT(1 + h_phone MOD 10, '081', '082', '083', '084', '085',
                  '086', '087', '089', '091', '062'), '-',
              LPAD((h_phone DIV 10) MOD 1000, 3, '0'), '-',
              LPAD((h_phone DIV 10000) MOD 10000, 4, '0'))) AS customer_phone,
    IF(h_vehicle MOD 2 = 0,
       -- Thai plate: series, number, province.
       CONCAT(ELT(1 + (h_vehicle DIV 2) MOD 12, 'กข', '1กก', '2ขค', 'ฒท', '3กธ', '7กย',
                  'ภร', 'ษฎ', 'บค', '6กษ', 'ขท', '4กจ'), ' ',
              1 + (h_vehicle DIV 24) MOD 9999, ' ',
              ELT(1 + (h_vehicle DIV 240000) MOD 8, 'กรุงเทพมหานคร', 'เชียงใหม่', 'ชลบุรี',
                  'ขอนแก่น', 'ภูเก็ต', 'นครราชสีมา', 'สงขลา', 'นนทบุรี')),
       -- Make and model with the plate.
       CONCAT(ELT(1 + (h_vehicle DIV 2) MOD 11, 'Toyota Vios', 'Toyota Hilux Revo', 'Honda City',
                  'Honda Civic', 'Isuzu D-Max', 'Mazda 2', 'Nissan Almera', 'Mitsubishi Triton',
                  'Ford Ranger', 'MG ZS EV', 'BYD Atto 3'), ' ',
              ELT(1 + (h_vehicle DIV 22) MOD 12, 'กข', '1กก', '2ขค', 'ฒท', '3กธ', '7กย',
                  'ภร', 'ษฎ', 'บค', '6กษ', 'ขท', '4กจ'), '-',
              LPAD(1 + (h_vehicle DIV 264) MOD 9999, 4, '0'))) AS vehicle_label
  FROM (
    SELECT
      n,
      h_case,
      h_phone,
      h_vehicle,
      customer,
      -- Partner shares: 30, 25, 20, 15 and 10 per cent.
      CASE
        WHEN h_partner MOD 100 < 30 THEN 1
        WHEN h_partner MOD 100 < 55 THEN 2
        WHEN h_partner MOD 100 < 75 THEN 3
        WHEN h_partner MOD 100 < 90 THEN 4
        ELSE 5
      END AS partner_company_id,
      CASE
        -- The first and the last second of the period, for date-bound demos.
        WHEN n = 1 THEN TIMESTAMP '2022-01-01 00:00:00'
        WHEN n = 6000 THEN TIMESTAMP '2025-12-31 23:59:59'
        ELSE TIMESTAMP '2022-01-01 00:00:00'
          -- Day 0 to 1460: half spread evenly, half weighted towards later
          -- years (growing business).
          + INTERVAL IF(h_time MOD 2 = 0,
                        (h_time DIV 2) MOD 1461,
                        FLOOR(1461 * SQRT(((h_time DIV 2) MOD 1000003) / 1000003))) DAY
          -- Four calls in five during 07:00 to 21:00, the rest at any hour.
          + INTERVAL IF((h_time DIV 3000) MOD 5 < 4,
                        25200 + (h_time DIV 15000) MOD 50400,
                        (h_time DIV 15000) MOD 86400) SECOND
      END AS reported_at
    FROM (
      SELECT
        n,
        CRC32(CONCAT('partner/', k)) AS h_partner,
        CRC32(CONCAT('time/', k)) AS h_time,
        CRC32(CONCAT('case/', n)) AS h_case,
        CRC32(CONCAT('customer/', n)) MOD 500 AS customer,
        CRC32(CONCAT('phone/', CRC32(CONCAT('customer/', n)) MOD 500)) AS h_phone,
        CRC32(CONCAT('vehicle/', n)) AS h_vehicle
      FROM (
        -- k: the row whose partner and report time this row takes.
        SELECT seq AS n, IF(seq MOD 40 = 0, seq - 1, seq) AS k FROM seq_1_to_6000
      ) AS numbered
    ) AS hashed
  ) AS placed
) AS cases
ORDER BY entered_at, n;
