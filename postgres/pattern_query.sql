-- graph.pattern_query_ast(ast jsonb, options jsonb): the PostgreSQL back end of Quellfin's graph
-- pattern queries. The backend parses and validates a query, sends it here as its AST through
-- psql, and answers whatever this function returns. It runs the same four plans as the SQLite
-- back end (node, edge, HOPS walk, projection bundle) over the tables of
-- postgres/graph_schema.sql, which must be installed first, and returns the same result
-- document, "backend" aside: the same members in the same order, the same rows in the same
-- order, null and {} where SQLite gives them, and the same text, numbers digit for digit.
--
-- Comparisons follow SQLite's rules for the values it compares: a number against a text column
-- compares the number's text, a text against a number column is converted by SQLite's numeric
-- affinity, every number sorts before every text, JSON true and false are 1 and 0, a metadata
-- number that is a 64-bit integer compares as that integer and any other one as a double (and is
-- shown with 15 significant digits), an integer and a double compare exactly, and a confidence
-- compares at single precision (gpq_single_range), as the SQLite back end compares it. No value,
-- however far out of range, and no stored text PostgreSQL's json operators refuse (\u0000, a
-- lone surrogate escape) makes a statement fail.
--
-- Safety: no value of the AST ever becomes SQL text unquoted. Every statement is built from
-- fixed words, aliases of its own and decimal numbers; the AST's texts (workspace, types, names,
-- keys, compared values) travel in one text[] parameter, $1, referred to only as $1[n], and the
-- projected field names, which name the members of each row, are quoted by format('%L'). A
-- statement a session keeps prepared gets its parameters as literals quoted by format('%L').
--
-- Speed: a session plans and prepares the statement of a named edge pattern or of a walk's
-- answer once, on its second run, and runs it from then on with PostgreSQL's generic plan (see
-- graph.gpq_run_prepared; at most 16 such statements per session, named graph_pattern_query_
-- and a hex digit); every other statement is planned with its values.
--
-- A query no plan can run raises SQLSTATE 0A000 with a message that starts "UnsupportedQuery:";
-- an AST of the wrong shape raises 22023 with "InvalidRequest:". With "debug": true in the
-- options the document gains a last member "debug": the plan, the function's own time in
-- milliseconds, the statement, its parameters, the prepared statement that ran it if one did,
-- and PostgreSQL's plan for it (for a HOPS query also the walk's levels, entities, statement
-- and plan).
--
-- Re-runnable: every object is created with CREATE OR REPLACE, and the helpers of earlier
-- versions that are no longer used are dropped.

-- A second run, or a run over an earlier version, says nothing about what it finds in place.
SET client_min_messages = warning;

-- Helpers of earlier versions, since folded into the functions that called them or replaced.
DROP FUNCTION IF EXISTS graph.gpq_sql_op(text);
DROP FUNCTION IF EXISTS graph.gpq_entity_column(text, text);
DROP FUNCTION IF EXISTS graph.gpq_relation_column(text);
DROP FUNCTION IF EXISTS graph.gpq_condition(text, text, text, jsonb, integer);
DROP FUNCTION IF EXISTS graph.gpq_extracted_json(json);
DROP FUNCTION IF EXISTS graph.gpq_round15(double precision);
DROP FUNCTION IF EXISTS graph.gpq_hop_step_sql();
DROP FUNCTION IF EXISTS graph.gpq_explain_step(bigint[], text, text[]);
-- The walk of earlier versions returned the plan of one level's step; CREATE OR REPLACE cannot
-- rename a result column.
DO $$
BEGIN
    IF EXISTS (SELECT FROM pg_catalog.pg_proc
               WHERE oid = to_regprocedure('graph.gpq_hops_walk(jsonb, text[], boolean)')
                 AND 'step_plan' = ANY (proargnames)) THEN
        DROP FUNCTION graph.gpq_hops_walk(jsonb, text[], boolean);
    END IF;
END
$$;

CREATE OR REPLACE FUNCTION graph.gpq_unsupported(reason text) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
    RAISE EXCEPTION USING ERRCODE = 'feature_not_supported',
        MESSAGE = 'UnsupportedQuery: ' || reason;
END
$$;

CREATE OR REPLACE FUNCTION graph.gpq_invalid(reason text) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
    RAISE EXCEPTION USING ERRCODE = 'invalid_parameter_value',
        MESSAGE = 'InvalidRequest: ' || reason;
END
$$;

-- What follows `var` and "." in `path` when the path is `var`, "." and at least one more
-- character; else NULL.
CREATE OR REPLACE FUNCTION graph.gpq_var_suffix(path text, var text) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE WHEN length(path) > length(var) + 1 AND left(path, length(var) + 1) = var || '.'
            THEN substr(path, length(var) + 2) END;

-- True when `path` is `var`, "." and at least one more character.
CREATE OR REPLACE FUNCTION graph.gpq_belongs(path text, var text) RETURNS boolean
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN graph.gpq_var_suffix(path, var) IS NOT NULL;

-- What follows `var` and "." in a path that belongs to it.
CREATE OR REPLACE FUNCTION graph.gpq_suffix(path text, var text) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN substr(path, length(var) + 2);

-- Whether SQLite would read the text as a number when comparing it with a number column: optional
-- blanks, sign, digits with at most one point, an optional exponent, optional blanks.
CREATE OR REPLACE FUNCTION graph.gpq_sqlite_numeric_text(t text) RETURNS boolean
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN t ~ '^[ \t\n\v\f\r]*[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?[ \t\n\v\f\r]*$';

-- Exact arithmetic on the values of doubles and of the x87's extended precision (a 64-bit
-- significand), the precision SQLite's printf computes in on x86-64. Every such value is a
-- fraction of a power of two, which numeric holds exactly.

-- An exact power of `base` with a natural exponent, by squaring; power() rounds large ones.
CREATE OR REPLACE FUNCTION graph.gpq_exact_power(base integer, n integer) RETURNS numeric
LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE AS $$
DECLARE
    result numeric := 1;
    factor numeric := base;
BEGIN
    WHILE n > 0 LOOP
        IF n % 2 = 1 THEN
            result := result * factor;
        END IF;
        n := n / 2;
        IF n > 0 THEN
            factor := factor * factor;
        END IF;
    END LOOP;
    RETURN result;
END
$$;

-- Two to the power `n`, exactly, for any integer `n`: a negative power is five to the opposite
-- power shifted right by as many decimal places.
CREATE OR REPLACE FUNCTION graph.gpq_pow2(n integer) RETURNS numeric
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
RETURN CASE WHEN n >= 0 THEN graph.gpq_exact_power(2, n)
            ELSE graph.gpq_exact_power(5, -n) * ('1e' || n)::numeric END;

-- The exact value of a finite double, from its bits.
CREATE OR REPLACE FUNCTION graph.gpq_double_exact(d double precision) RETURNS numeric
LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE AS $$
DECLARE
    bits bigint := ('x' || encode(float8send(d), 'hex'))::bit(64)::bigint;
    biased integer := ((bits >> 52) & 2047)::integer;
    fraction bigint := bits & 4503599627370495;
    magnitude numeric;
BEGIN
    magnitude := trim_scale(CASE WHEN biased = 0 THEN fraction * graph.gpq_pow2(-1074)
                                 ELSE (fraction + 4503599627370496) * graph.gpq_pow2(biased - 1075)
                                 END);
    RETURN CASE WHEN bits < 0 THEN -magnitude ELSE magnitude END;
END
$$;

-- The positive quotient a / b rounded to extended precision, ties to even.
CREATE OR REPLACE FUNCTION graph.gpq_extended_quotient(a numeric, b numeric) RETURNS numeric
LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE AS $$
DECLARE
    top integer := floor(log(2.0, a) - log(2.0, b))::integer;
    scaled numeric;
    q numeric;
    twice_rest numeric;
BEGIN
    -- The logarithms come close; exact powers of two settle the leading bit.
    WHILE graph.gpq_pow2(top) * b > a LOOP
        top := top - 1;
    END LOOP;
    WHILE graph.gpq_pow2(top + 1) * b <= a LOOP
        top := top + 1;
    END LOOP;
    scaled := a * graph.gpq_pow2(63 - top);
    q := div(scaled, b);
    twice_rest := 2 * (scaled - q * b);
    IF twice_rest > b OR (twice_rest = b AND mod(q, 2) = 1) THEN
        q := q + 1;
    END IF;
    RETURN trim_scale(q * graph.gpq_pow2(top - 63));
END
$$;

-- A positive number rounded to extended precision.
CREATE OR REPLACE FUNCTION graph.gpq_extended(x numeric) RETURNS numeric
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
RETURN graph.gpq_extended_quotient(x, 1);

-- The 15 significant digits and the decimal exponent that SQLite's printf("%.15g") finds for a
-- finite double other than zero, step by step as its code finds them: the magnitude scaled into
-- [1, 10) by the doubles 1e100, 1e10 and 10 (or up by 1e8 and 10), half a unit of the 15th digit
-- added, and the digits taken off one at a time, each step rounded to extended precision. Slow
-- (milliseconds); needed only next to a midway point between two 15-digit texts, where the
-- result is SQLite's rounding and not the correct one.
CREATE OR REPLACE FUNCTION graph.gpq_sqlite_digits(d double precision, OUT digits text,
                                                   OUT e integer)
LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE AS $$
DECLARE
    v numeric := graph.gpq_double_exact(abs(d));
    scale numeric := 1;
    e100 constant numeric := graph.gpq_double_exact(1e100);
    tiny constant numeric := graph.gpq_double_exact(1e-8);
    tenth constant numeric := graph.gpq_double_exact(0.1);
    digit integer;
BEGIN
    e := 0;
    digits := '';
    WHILE v >= graph.gpq_extended(e100 * scale) LOOP
        scale := graph.gpq_extended(scale * e100);
        e := e + 100;
    END LOOP;
    WHILE v >= graph.gpq_extended(1e10 * scale) LOOP
        scale := graph.gpq_extended(scale * 1e10);
        e := e + 10;
    END LOOP;
    WHILE v >= graph.gpq_extended(10 * scale) LOOP
        scale := graph.gpq_extended(scale * 10);
        e := e + 1;
    END LOOP;
    v := graph.gpq_extended_quotient(v, scale);
    WHILE v < tiny LOOP
        v := graph.gpq_extended(v * 1e8);
        e := e - 8;
    END LOOP;
    WHILE v < 1 LOOP
        v := graph.gpq_extended(v * 10);
        e := e - 1;
    END LOOP;
    -- Half a unit of the 15th digit: the double 5e-5 times the double 1e-10.
    v := graph.gpq_extended(v + graph.gpq_extended(graph.gpq_double_exact(5e-5)
                                                   * graph.gpq_double_exact(1e-10)));
    IF v >= 10 THEN
        v := graph.gpq_extended(v * tenth);
        e := e + 1;
    END IF;
    FOR i IN 1 .. 15 LOOP
        digit := trunc(v)::integer;
        digits := digits || digit;
        v := v - digit;
        IF v > 0 THEN
            v := graph.gpq_extended(v * 10);
        END IF;
    END LOOP;
END
$$;

-- A double as SQLite writes it when it turns one into text (printf "%!.15g"): 15 significant
-- digits, trailing zeros dropped but at least one digit after the point, an exponent of at least
-- two digits below 1e-4 and from 1e15 on; zero (of either sign) as 0.0, the infinities as Inf.
-- "42.0", "0.5", "1.0e+20", "1.5e-07", "1.0e+308". The digits are the correctly rounded ones,
-- which printf finds too, except next to a midway point: there its extended precision decides,
-- and so it does here. How near such a point its errors reach: a few units of the 64th bit from
-- the scaling by 10, 1e10 and 1e8, which are exact doubles, but up to 5e-17 of the value from
-- each scaling by the double 1e100, which is not 1e100.
CREATE OR REPLACE FUNCTION graph.gpq_sqlite_real_text(d double precision) RETURNS text
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE AS $$
DECLARE
    -- 21 correctly rounded digits, six past the fifteenth: how far the value lies from a
    -- midway point, in millionths of a unit of the 15th digit.
    sci text;
    past integer;
    -- How near a midway point printf's errors may reach, in the same unit, with a margin.
    slack integer;
    digits text;
    e integer;
    found record;
    body text;
BEGIN
    IF d IS NULL THEN
        RETURN NULL;
    ELSIF d = 'Infinity' THEN
        RETURN 'Inf';
    ELSIF d = '-Infinity' THEN
        RETURN '-Inf';
    ELSIF d = 0 THEN
        RETURN '0.0';
    END IF;
    sci := btrim(to_char(abs(d), '9.99999999999999999999EEEE'));
    past := substr(sci, 17, 6)::integer;
    e := split_part(sci, 'e', 2)::integer;
    slack := CASE WHEN e >= 100 THEN 80000 ELSE 2000 END;
    IF abs(past - 500000) <= slack THEN
        found := graph.gpq_sqlite_digits(d);
        digits := found.digits;
        e := found.e;
    ELSE
        sci := btrim(to_char(abs(d), '9.99999999999999EEEE'));
        digits := replace(split_part(sci, 'e', 1), '.', '');
        e := split_part(sci, 'e', 2)::integer;
    END IF;
    digits := rtrim(digits, '0');
    IF e < -4 OR e > 14 THEN
        body := left(digits, 1) || '.' || coalesce(nullif(substr(digits, 2), ''), '0') || 'e'
                || CASE WHEN e < 0 THEN '-' ELSE '+' END
                || CASE WHEN abs(e) < 10 THEN '0' ELSE '' END || abs(e);
    ELSIF e >= 0 THEN
        body := rpad(left(digits, e + 1), e + 1, '0') || '.'
                || coalesce(nullif(substr(digits, e + 2), ''), '0');
    ELSE
        body := '0.' || repeat('0', -e - 1) || digits;
    END IF;
    RETURN CASE WHEN d < 0 THEN '-' || body ELSE body END;
END
$$;

-- A double as a JSON number with the fewest digits that read back as the same double, without
-- an exponent; infinities as the result writer of the SQLite back end writes them. Needs
-- extra_float_digits 1 (the shortest exact form), which pattern_query_ast sets.
CREATE OR REPLACE FUNCTION graph.gpq_double_json(d double precision) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE WHEN d IS NULL THEN 'null'
            WHEN d = 'NaN' THEN '"nan"'
            WHEN d = 'Infinity' THEN '"inf"'
            WHEN d = '-Infinity' THEN '"-inf"'
            ELSE (d::text)::numeric::text END;

-- Whether a JSON text has a surrogate escape without its other half, which the SQLite back end's
-- JSON reader refuses. Each escaped backslash is first replaced, so that what follows it is not
-- taken for an escape and two escapes it separates are not taken for a pair.
CREATE OR REPLACE FUNCTION graph.gpq_lone_surrogate(json_text text) RETURNS boolean
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN regexp_replace(regexp_replace(json_text, '\\\\', '_', 'g'),
                      '\\u[dD][89abAB][0-9a-fA-F]{2}\\u[dD][c-fC-F][0-9a-fA-F]{2}', '', 'g')
       ~ '\\u[dD][89a-fA-F]';

-- Whether a JSON text nests arrays and objects deeper than `max_depth` (each counts one level),
-- brackets inside strings aside.
CREATE OR REPLACE FUNCTION graph.gpq_json_deeper_than(json_text text, max_depth integer)
RETURNS boolean
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE AS $$
DECLARE
    brackets text;
BEGIN
    brackets := regexp_replace(regexp_replace(json_text, '"(?:[^"\\]|\\.)*"', '', 'g'),
                               '[^][{}]', '', 'g');
    RETURN EXISTS (
        SELECT FROM (SELECT sum(CASE WHEN b.c IN ('[', '{') THEN 1 ELSE -1 END)
                                OVER (ORDER BY b.n) AS depth
                     FROM unnest(string_to_array(brackets, NULL)) WITH ORDINALITY AS b(c, n)) AS d
        WHERE d.depth > max_depth);
END
$$;

-- Stored metadata as a whole, as the SQLite back end shows it: the text without its surrounding
-- blanks when it is one JSON value of any kind (a number, a string, true, false and null
-- included) that its JSON reader takes, and {} for a blank text or one it refuses: no JSON, a
-- lone surrogate escape (which PostgreSQL's json type lets through), or arrays and objects
-- nested deeper than 512 levels. PostgreSQL puts off so costly a function until after the sort,
-- so only the rows the LIMIT keeps are checked. The check needs a subtransaction, which only the
-- session's own process may start (PARALLEL RESTRICTED).
CREATE OR REPLACE FUNCTION graph.gpq_stored_json(stored text) RETURNS text
LANGUAGE plpgsql IMMUTABLE PARALLEL RESTRICTED AS $$
DECLARE
    trimmed text := btrim(stored, E' \t\r\n');
BEGIN
    IF coalesce(trimmed, '') = '' THEN
        RETURN '{}';
    END IF;
    BEGIN
        PERFORM trimmed::json;
    EXCEPTION WHEN invalid_text_representation OR statement_too_complex THEN
        -- No JSON, or nested deeper than PostgreSQL's stack takes (and so than 512 levels).
        RETURN '{}';
    END;
    -- Most texts hold fewer than 513 opening brackets in all, which settles their depth.
    IF (strpos(trimmed, '\u') > 0 AND graph.gpq_lone_surrogate(trimmed))
       OR (octet_length(trimmed) - octet_length(translate(trimmed, '[{', '')) > 512
           AND graph.gpq_json_deeper_than(trimmed, 512)) THEN
        RETURN '{}';
    END IF;
    RETURN trimmed;
END
$$;

-- JSON text without the blanks between its tokens, strings kept as written: SQLite's text of an
-- object or array member.
CREATE OR REPLACE FUNCTION graph.gpq_json_minify(json_text text) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN regexp_replace(json_text, '("(?:[^"\\]|\\.)*")|[ \t\n\r]+', '\1', 'g');

-- Numbers, as SQLite reads them. SQLite's json_extract gives a JSON number token that is an
-- integer within 64 bits as an INTEGER and any other one as a REAL (a double); numeric affinity
-- gives a text of SQLite's number form (gpq_sqlite_numeric_text) to an INTEGER or REAL column as
-- an INTEGER when it is an integer without point or exponent within 64 bits, else as a REAL; a
-- number in a query is always a REAL. An INTEGER and a REAL compare as the exact values they
-- are, two REALs as doubles. Nothing here raises an error for a number out of range.

-- Whether a JSON number token is an integer within 64 bits.
CREATE OR REPLACE FUNCTION graph.gpq_json_int64(token text) RETURNS boolean
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN token ~ '^-?[0-9]{1,19}$'
       AND (length(token) < 19
            OR token::numeric BETWEEN -9223372036854775808 AND 9223372036854775807);

-- Whether PostgreSQL can read a JSON number token as a double and compare it as SQLite does: an
-- integer of at most 15 digits (which a double holds exactly), or a number with a point or an
-- exponent whose integer part has at most 15 digits, its fraction at most 17 and its exponent at
-- most two, so that it stays inside the double range. (Of more than 19 significant digits SQLite
-- drops the rest where PostgreSQL rounds; both give the nearest double or its neighbour.) One
-- regular expression without alternatives: it runs on every row a number condition meets.
CREATE OR REPLACE FUNCTION graph.gpq_plain_number(t text) RETURNS boolean
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN t ~ '^-?[0-9]{1,15}(\.[0-9]{1,17})?([eE][-+]?[0-9]{1,2})?$';

-- The double SQLite makes of a text of its number form: the first 19 significant digits at most
-- (the rest are dropped, not rounded), an exponent of more than five digits taken as 10000, zero
-- or an infinity (keeping the sign) where the value leaves the double range or SQLite gives up on
-- it, and otherwise the nearest double. (SQLite scales in long double arithmetic, which can
-- differ from the nearest double in the last bit for rare texts.)
CREATE OR REPLACE FUNCTION graph.gpq_sqlite_atof(t text) RETURNS double precision
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE AS $$
DECLARE
    part text[] := regexp_match(t, '^[ \t\n\v\f\r]*([-+]?)([0-9]*)(?:\.([0-9]*))?(?:[eE]([-+]?)([0-9]+))?');
    all_digits text := part[2] || coalesce(part[3], '');
    significant text := ltrim(all_digits, '0');
    -- SQLite stops taking digits once the significand reaches (2^63 - 10) / 10.
    used integer := CASE WHEN length(significant) >= 18
                              AND left(significant, 18)::bigint >= 922337203685477579 THEN 18
                         ELSE least(length(significant), 19) END;
    s numeric := coalesce(nullif(left(significant, used), '')::numeric, 0);
    exponent_digits text := ltrim(coalesce(part[5], ''), '0');
    e integer := CASE WHEN length(exponent_digits) > 5 THEN 10000
                      ELSE coalesce(nullif(exponent_digits, '')::integer, 0) END;
    magnitude double precision;
    top integer;
BEGIN
    -- The significand's digits left of the point, less those it did not take, set the scale.
    e := CASE WHEN part[4] = '-' THEN -e ELSE e END
         + length(part[2]) - (length(all_digits) - length(significant)) - used;
    IF s = 0 THEN
        magnitude := 0;
    ELSE
        IF e > 0 THEN
            WHILE s < 922337203685477580 AND e > 0 LOOP
                s := s * 10;
                e := e - 1;
            END LOOP;
        ELSE
            WHILE mod(s, 10) = 0 AND e < 0 LOOP
                s := div(s, 10);
                e := e + 1;
            END LOOP;
        END IF;
        top := length(s::text) + e;
        IF e >= 342 OR top > 309
           OR (top = 309 AND s * 10::numeric ^ e >= 2::numeric ^ 1024 - 2::numeric ^ 970) THEN
            magnitude := 'Infinity';
        ELSIF e <= -342 OR top < -323
              OR (top = -323 AND s * 2::numeric ^ 1075 <= 10::numeric ^ (-e)) THEN
            magnitude := 0;
        ELSE
            magnitude := (s::text || 'e' || e)::double precision;
        END IF;
    END IF;
    RETURN CASE WHEN part[1] = '-' THEN -magnitude ELSE magnitude END;
END
$$;

-- The double of a JSON number token, as SQLite reads it.
CREATE OR REPLACE FUNCTION graph.gpq_json_double(token text) RETURNS double precision
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE WHEN graph.gpq_plain_number(token) THEN token::double precision
            ELSE graph.gpq_sqlite_atof(token) END;

-- A double as a text that PostgreSQL reads back as exactly that value, for double precision and
-- for numeric (compared with an integer, the shortest text of a fraction or of a double beyond
-- 64 bits gives the same answer as its exact value, as no integer lies between the two).
-- Needs extra_float_digits 1.
CREATE OR REPLACE FUNCTION graph.gpq_number_text(d double precision) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE WHEN d IN ('Infinity', '-Infinity') THEN d::text
            WHEN d = trunc(d) AND d >= '-9223372036854775808'::double precision
                 AND d < '9223372036854775808'::double precision THEN d::bigint::text
            ELSE d::text END;

-- Confidences are kept at single precision (the graph's writers take a float): a relation made
-- with 0.6 holds 0.6000000238418579. A condition on one compares at that precision, the stored
-- value and the query's number each as the single-precision value it rounds to (to nearest, ties
-- to even). Rounding keeps order, so the doubles that round to one value form one range, and a
-- condition compares the column itself with an end of it, which an index on the column serves.
-- The range of the value `d` rounds to: from `low` to `high`, both ends included when `closed`
-- and both left out otherwise (a double halfway between two single-precision values rounds to
-- the one whose last bit is 0). Past the largest single-precision value, 2^128 - 2^104, lies
-- infinity, from the double halfway to 2^128 on; below half the smallest one, zero. PostgreSQL's
-- own cast to real refuses both, so neither reaches it.
CREATE OR REPLACE FUNCTION graph.gpq_single_range(d double precision, OUT low double precision,
                                                  OUT high double precision, OUT closed boolean)
LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE AS $$
DECLARE
    magnitude double precision := abs(d);
    largest constant double precision := 2::double precision ^ 128 - 2::double precision ^ 104;
    overflow constant double precision := 2::double precision ^ 128 - 2::double precision ^ 103;
    least_half constant double precision := 2::double precision ^ -150;
    single real;
    bits integer;
    biased integer;
    -- The distance to the next single-precision value up, and to the next one down.
    above double precision;
    below double precision;
BEGIN
    IF magnitude >= overflow THEN
        low := overflow;
        high := 'Infinity';
        closed := true;
    ELSIF magnitude <= least_half THEN
        low := -least_half;
        high := least_half;
        closed := true;
        RETURN;
    ELSE
        single := least(magnitude, largest)::real;
        bits := ('x' || encode(float4send(single), 'hex'))::bit(32)::integer;
        biased := bits >> 23;
        above := 2::double precision ^ (greatest(biased, 1) - 150);
        below := CASE WHEN (bits & 8388607) = 0 AND biased > 1 THEN above / 2 ELSE above END;
        low := single - below / 2;
        high := single + above / 2;
        closed := (bits & 1) = 0;
    END IF;
    IF d < 0 THEN
        SELECT -high, -low INTO low, high;
    END IF;
END
$$;

-- What SQLite's numeric affinity makes of a text compared with an INTEGER or REAL column:
-- 'text' (left as it is), 'integer' or 'real', and the number as gpq_number_text writes it.
CREATE OR REPLACE FUNCTION graph.gpq_sqlite_number(t text, OUT kind text, OUT repr text)
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE AS $$
DECLARE
    trimmed text := btrim(t, E' \t\n\r\f\x0b');
BEGIN
    IF NOT graph.gpq_sqlite_numeric_text(t) THEN
        kind := 'text';
    ELSIF trimmed !~ '[.eE]' AND length(ltrim(ltrim(trimmed, '+-'), '0')) <= 19
          AND trimmed::numeric BETWEEN -9223372036854775808 AND 9223372036854775807 THEN
        kind := 'integer';
        repr := trimmed::numeric::text;
    ELSE
        kind := 'real';
        repr := graph.gpq_number_text(graph.gpq_sqlite_atof(t));
    END IF;
END
$$;

-- How a JSON number token compares with a number of the query (as gpq_number_text writes it):
-- -1, 0 or 1.
CREATE OR REPLACE FUNCTION graph.gpq_number_cmp(token text, v text) RETURNS integer
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE WHEN graph.gpq_json_int64(token) THEN numeric_cmp(token::numeric, v::numeric)
            ELSE btfloat8cmp(graph.gpq_json_double(token), v::double precision) END;

-- Whether the comparison `op` holds for a comparison result -1, 0 or 1.
CREATE OR REPLACE FUNCTION graph.gpq_op_holds(cmp integer, op text) RETURNS boolean
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE op WHEN '=' THEN cmp = 0 WHEN '<' THEN cmp < 0 WHEN '<=' THEN cmp <= 0
               WHEN '>' THEN cmp > 0 WHEN '>=' THEN cmp >= 0 END;

-- Whether a metadata member, given as its JSON token, meets `op` `v` as json_extract's value
-- meets a bound value in SQLite: v a text when `v_is_text`, else a number (gpq_number_text).
-- Null for an absent or null member. Texts compare by bytes, a string as json_extract decodes
-- it; every number sorts before every text; true and false are 1 and 0.
CREATE OR REPLACE FUNCTION graph.gpq_token_holds(token text, op text, v text, v_is_text boolean)
RETURNS boolean
LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE AS $$
DECLARE
    first text := left(token, 1);
    cmp integer;
BEGIN
    IF token = 'null' THEN
        RETURN NULL;
    ELSIF first = '"' THEN
        cmp := CASE WHEN v_is_text THEN byteacmp((graph.metadata_string_bytes(token)).bytes,
                                                 convert_to(v, 'UTF8'))
                    ELSE 1 END;
    ELSIF first IN ('{', '[') THEN
        cmp := CASE WHEN v_is_text THEN byteacmp(convert_to(graph.gpq_json_minify(token), 'UTF8'),
                                                 convert_to(v, 'UTF8'))
                    ELSE 1 END;
    ELSIF v_is_text THEN
        cmp := -1;
    ELSIF token IN ('true', 'false') THEN
        cmp := numeric_cmp(CASE WHEN token = 'true' THEN 1 ELSE 0 END, v::numeric);
    ELSE
        cmp := graph.gpq_number_cmp(token, v);
    END IF;
    RETURN graph.gpq_op_holds(cmp, op);
END
$$;

-- A double as SQLite's json_quote writes a REAL (gpq_sqlite_real_text), and as the result writer
-- of the SQLite back end passes that text on: as it is, but an infinity, and one of the largest
-- doubles, whose 15 digits round out of the double range, as it writes an infinity.
CREATE OR REPLACE FUNCTION graph.gpq_real_json(d double precision) RETURNS text
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE AS $$
DECLARE
    sqlite_text text := graph.gpq_sqlite_real_text(d);
BEGIN
    IF ltrim(sqlite_text, '-') IN ('Inf', '1.79769313486232e+308') THEN
        RETURN CASE WHEN d < 0 THEN '"-inf"' ELSE '"inf"' END;
    END IF;
    RETURN sqlite_text;
END
$$;

-- One metadata member as SQLite's json_quote(json_extract(...)) gives it, made valid JSON as the
-- SQLite back end's result writer makes it: null when absent or null, 1 or 0 for true or false,
-- an integer within 64 bits as written, any other number as gpq_real_json writes it, strings as
-- json_extract decodes them (bytes that are no UTF-8 as the array of their values), objects and
-- arrays without blanks.
CREATE OR REPLACE FUNCTION graph.gpq_extracted_json(metadata_json text, key text) RETURNS text
LANGUAGE plpgsql IMMUTABLE PARALLEL SAFE AS $$
DECLARE
    token text := CASE WHEN strpos(metadata_json, '\u') = 0
                       THEN (metadata_json::json -> key)::text
                       ELSE graph.metadata_member_token(metadata_json, key) END;
    decoded record;
BEGIN
    IF token IS NULL OR token = 'null' THEN
        RETURN 'null';
    ELSIF token IN ('true', 'false') THEN
        RETURN CASE WHEN token = 'true' THEN '1' ELSE '0' END;
    ELSIF left(token, 1) IN ('{', '[') THEN
        RETURN graph.gpq_json_minify(token);
    ELSIF left(token, 1) <> '"' THEN
        RETURN CASE WHEN graph.gpq_json_int64(token) THEN token::numeric::text
                    ELSE graph.gpq_real_json(graph.gpq_json_double(token)) END;
    ELSIF strpos(token, '\u') = 0 THEN
        RETURN token;
    END IF;
    decoded := graph.metadata_string_bytes(token);
    IF decoded.utf8 THEN
        RETURN to_json(convert_from(decoded.bytes, 'UTF8'))::text;
    END IF;
    RETURN '[' || (SELECT string_agg(get_byte(decoded.bytes, i)::text, ',' ORDER BY i)
                   FROM generate_series(0, length(decoded.bytes) - 1) AS i) || ']';
END
$$;

-- One WHERE condition on a column of the row under `alias`: an entity's (alias e, src or dst;
-- `suffix` is the path after the variable), the relation's (alias r), or, with `suffix` NULL,
-- the value of the relation property row under `alias`. The column's SQLite type says how it
-- compares: 'text', 'integer', 'confidence' (a REAL compared at single precision, see
-- gpq_single_range), or 'metadata' for the member of the row's metadata that a "metadata."
-- suffix names. The condition's values go to the parameter slots from `next_param` on, in
-- `vals`. Aliases and column names come from this file's own fixed set.
CREATE OR REPLACE FUNCTION graph.gpq_condition(alias text, suffix text, pred jsonb,
                                               next_param integer, OUT sql text,
                                               OUT vals text[])
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
    kind text := CASE WHEN suffix IS NULL THEN 'property'
                      WHEN suffix LIKE 'metadata.%' THEN 'metadata'
                      WHEN suffix = 'confidence' THEN 'confidence'
                      WHEN alias = 'r' THEN CASE suffix WHEN 'relation_type' THEN 'text'
                                                        WHEN 'relation_id' THEN 'integer' END
                      WHEN suffix IN ('name', 'entity_type') THEN 'text'
                      WHEN suffix = 'entity_id' THEN 'integer' END;
    target text := CASE WHEN suffix IS NULL THEN alias
                        WHEN suffix LIKE 'metadata.%' THEN alias || '.metadata_json'
                        ELSE alias || '.' || suffix END;
    key text := substr(suffix, 10);
    op text := pred->>'op';
    is_text boolean := coalesce(jsonb_typeof(pred->'value') = 'string', false);
    value text;
    -- The value as SQLite compares it with the column: a text, or a number as
    -- gpq_number_text writes it, of kind 'integer' or 'real'.
    number record;
    -- The range of doubles a confidence condition's number stands for (gpq_single_range).
    single record;
    -- The operators of a confidence at or past the range's lower end, and at or below its upper.
    from_low text;
    to_high text;
    slot text := '$1[' || next_param || ']';
    key_slot text;
    member text;
    member_text text;
    token text;
    -- A number and a text never compare equal: SQLite orders every number before every text.
    number_op_text text := CASE WHEN op IN ('<', '<=') THEN 'TRUE' ELSE 'FALSE' END;
    text_op_number text := CASE WHEN op IN ('>', '>=') THEN 'TRUE' ELSE 'FALSE' END;
BEGIN
    IF kind IS NULL THEN
        PERFORM graph.gpq_unsupported(CASE WHEN alias = 'r' THEN 'no column for this relation field'
                                           ELSE 'no column for this entity field' END);
    END IF;
    -- IN has no SQL operator outside the relation-type list of a hop query.
    IF NOT coalesce(op IN ('=', '>', '>=', '<', '<='), false) THEN
        IF op = 'IN' THEN
            PERFORM graph.gpq_unsupported('IN has no form outside a hop query');
        END IF;
        PERFORM graph.gpq_invalid('unknown operator');
    END IF;
    IF pred ? 'value_list' THEN
        PERFORM graph.gpq_unsupported('a list is no single value');
    ELSIF is_text THEN
        value := pred->>'value';
    ELSIF jsonb_typeof(pred->'value_integer') = 'number' THEN
        value := pred->>'value_integer';
    ELSIF jsonb_typeof(pred->'value_number') = 'number' THEN
        value := pred->>'value_number';
    ELSE
        PERFORM graph.gpq_invalid('a condition without a value');
    END IF;
    -- A number of the query is a double, bound as a REAL.
    IF NOT is_text THEN
        value := graph.gpq_number_text(graph.gpq_json_double(value));
    END IF;

    IF kind = 'text' THEN
        -- A number meets a text column as SQLite's text of the double it was bound as.
        vals := ARRAY[CASE WHEN is_text THEN value
                           ELSE graph.gpq_sqlite_real_text(value::double precision) END];
        sql := target || ' ' || op || ' ' || slot;
    ELSIF kind IN ('integer', 'confidence') THEN
        -- A text meets a number column with the column's numeric affinity.
        IF is_text THEN
            number := graph.gpq_sqlite_number(value);
        ELSE
            SELECT 'real' AS kind, value AS repr INTO number;
        END IF;
        IF number.kind = 'text' THEN
            vals := '{}';
            sql := number_op_text;
        ELSIF kind = 'integer' THEN
            vals := ARRAY[number.repr];
            sql := target || ' ' || op || ' ' || slot
                   || CASE WHEN number.repr ~ '^-?[0-9]+$' THEN '::bigint' ELSE '::numeric' END;
        ELSE
            -- An integer is taken as the double SQLite makes of it, as a number of the query is.
            single := graph.gpq_single_range(number.repr::double precision);
            -- The range's ends, each with the operator that holds on its side of it: a column
            -- at or past the lower end is in the range or above it, and so on.
            from_low := CASE WHEN single.closed THEN '>=' ELSE '>' END;
            to_high := CASE WHEN single.closed THEN '<=' ELSE '<' END;
            IF op = '=' THEN
                vals := ARRAY[graph.gpq_number_text(single.low),
                              graph.gpq_number_text(single.high)];
                sql := format('%1$s %2$s %3$s::double precision AND '
                              '%1$s %4$s $1[%5$s]::double precision',
                              target, from_low, slot, to_high, next_param + 1);
            ELSIF op IN ('>=', '<') THEN
                vals := ARRAY[graph.gpq_number_text(single.low)];
                sql := format('%s %s %s::double precision', target,
                              CASE WHEN op = '>=' THEN from_low
                                   WHEN single.closed THEN '<' ELSE '<=' END, slot);
            ELSE
                vals := ARRAY[graph.gpq_number_text(single.high)];
                sql := format('%s %s %s::double precision', target,
                              CASE WHEN op = '<=' THEN to_high
                                   WHEN single.closed THEN '>' ELSE '>=' END, slot);
            END IF;
        END IF;
    ELSIF kind = 'property' THEN
        vals := ARRAY[value];
        IF is_text THEN
            sql := format('%I.value_text %s %s', target, op, slot);
        ELSE
            -- A number matches a property stored as a float or as an integer.
            sql := format('coalesce(%1$I.value_number, %1$I.value_integer::double precision) '
                          '%2$s %3$s::double precision', target, op, slot);
        END IF;
    ELSIF kind = 'metadata' THEN
        key_slot := slot;
        slot := '$1[' || next_param + 1 || ']';
        vals := ARRAY[key, value];
        member := format('(%s::json -> %s)', target, key_slot);
        member_text := format('(%s::json ->> %s) COLLATE "C"', target, key_slot);
        token := format('(%s::json -> %s)::text', target, key_slot);
        IF is_text AND op = '=' THEN
            sql := format('(%s = %s AND json_typeof(%s) = ''string'')', member_text, slot, member);
            IF left(value, 1) IN ('{', '[') THEN
                sql := format('(%s OR (json_typeof(%2$s) IN (''object'', ''array'') AND '
                              'graph.gpq_json_minify(%2$s::text) COLLATE "C" = %3$s))',
                              sql, member, slot);
            END IF;
        ELSIF is_text THEN
            sql := format('CASE json_typeof(%1$s) WHEN ''string'' THEN %2$s %3$s %4$s '
                          'WHEN ''number'' THEN %5$s WHEN ''boolean'' THEN %5$s '
                          'WHEN ''object'' THEN graph.gpq_json_minify(%1$s::text) COLLATE "C" %3$s %4$s '
                          'WHEN ''array'' THEN graph.gpq_json_minify(%1$s::text) COLLATE "C" %3$s %4$s '
                          'ELSE FALSE END', member, member_text, op, slot, number_op_text);
        ELSE
            -- A short number reads as the same double in both, and an integer among them
            -- exactly; the rest go through SQLite's rules one by one.
            sql := format('CASE WHEN graph.gpq_plain_number(%1$s) '
                          'THEN %1$s::double precision %2$s %3$s::double precision '
                          'WHEN left(%1$s, 1) IN (''"'', ''{'', ''['') THEN %4$s '
                          'ELSE graph.gpq_token_holds(%1$s, %2$L, %3$s, false) END',
                          token, op, slot, text_op_number);
        END IF;
        -- PostgreSQL's json operators refuse a text with \u0000 or a lone surrogate escape,
        -- which SQLite reads: a text with any \u escape is read member by member instead.
        sql := format('CASE WHEN strpos(%1$s, ''\u'') = 0 THEN %2$s ELSE graph.gpq_token_holds('
                      'graph.metadata_member_token(%1$s, %3$s), %4$L, %5$s, %6$L) END',
                      target, sql, key_slot, op, slot, is_text);
    END IF;
END
$$;

-- Whether a condition is on the entity of `var`: its path belongs to the variable and names
-- neither a relation property nor a relation column.
CREATE OR REPLACE FUNCTION graph.gpq_is_entity_condition(path text, var text) RETURNS boolean
LANGUAGE sql IMMUTABLE
RETURN graph.gpq_belongs(path, var) AND graph.gpq_suffix(path, var) NOT LIKE 'prop.%'
       AND graph.gpq_suffix(path, var) NOT IN ('relation_id', 'relation_type');

-- The conditions on the entity of `var` under `alias`, each as " AND ..." in query order; their
-- values are appended to `params`.
CREATE OR REPLACE FUNCTION graph.gpq_entity_conditions(preds jsonb, var text, alias text,
                                                       INOUT params text[], OUT sql text)
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
    pred jsonb;
    cond record;
BEGIN
    sql := '';
    FOR k IN 0 .. jsonb_array_length(preds) - 1 LOOP
        pred := preds->k;
        CONTINUE WHEN NOT graph.gpq_is_entity_condition(pred->>'path', var);
        cond := graph.gpq_condition(alias, graph.gpq_suffix(pred->>'path', var), pred,
                                    coalesce(cardinality(params), 0) + 1);
        params := params || cond.vals;
        sql := sql || ' AND ' || cond.sql;
    END LOOP;
END
$$;

-- One entity field of a result row as JSON text, for the alias of a graph_entity row; a
-- "metadata." field reads its key from the parameter slot `key_slot`.
CREATE OR REPLACE FUNCTION graph.gpq_entity_field(suffix text, alias text, key_slot text)
RETURNS text
LANGUAGE sql STABLE
RETURN CASE
    WHEN suffix = 'entity_id' THEN format('%I.entity_id::text', alias)
    WHEN suffix IN ('entity_type', 'name')
        THEN format('coalesce(to_json(%I.%I)::text, ''null'')', alias, suffix)
    WHEN suffix = 'confidence' THEN format('graph.gpq_double_json(%I.confidence)', alias)
    WHEN suffix = 'metadata' THEN format('graph.gpq_stored_json(%I.metadata_json)', alias)
    WHEN suffix LIKE 'metadata.%'
        THEN format('graph.gpq_extracted_json(%I.metadata_json, %s)', alias, key_slot)
    ELSE '''null''' END;

-- A relation property of a result row as JSON text: the first of its text, float and integer
-- values that is set.
CREATE OR REPLACE FUNCTION graph.gpq_property_field(alias text) RETURNS text
LANGUAGE sql STABLE
RETURN format('CASE WHEN %1$I.value_text IS NOT NULL THEN to_json(%1$I.value_text)::text '
              'WHEN %1$I.value_number IS NOT NULL THEN graph.gpq_double_json(%1$I.value_number) '
              'WHEN %1$I.value_integer IS NOT NULL THEN %1$I.value_integer::text '
              'ELSE ''null'' END', alias);

-- The SQL of one result row object: one member per projected field, in order, named by the
-- field; `exprs` holds each member's JSON text expression.
CREATE OR REPLACE FUNCTION graph.gpq_row_object(fields text[], exprs text[]) RETURNS text
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
    sql text := '';
BEGIN
    IF coalesce(cardinality(fields), 0) = 0 THEN
        RETURN '''{}''';
    END IF;
    FOR i IN 1 .. cardinality(fields) LOOP
        sql := sql || CASE WHEN i = 1 THEN '' ELSE ' || '','' || ' END
               || format('%L || %s', to_json(fields[i])::text || ':', exprs[i]);
    END LOOP;
    RETURN '''{'' || ' || sql || ' || ''}''';
END
$$;

-- The row object of a plan whose fields name one entity, under the alias e: that entity's
-- fields, null for anything else; the metadata keys it reads are appended to `params`.
CREATE OR REPLACE FUNCTION graph.gpq_entity_row(fields text[], var text, INOUT params text[],
                                                OUT sql text)
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
    exprs text[] := '{}';
    field text;
BEGIN
    FOREACH field IN ARRAY fields LOOP
        IF graph.gpq_belongs(field, var) THEN
            IF graph.gpq_suffix(field, var) LIKE 'metadata.%' THEN
                params := params || substr(graph.gpq_suffix(field, var), 10);
            END IF;
            exprs := exprs || graph.gpq_entity_field(graph.gpq_suffix(field, var), 'e',
                                                     format('$1[%s]', cardinality(params)));
        ELSE
            exprs := exprs || '''null'''::text;
        END IF;
    END LOOP;
    sql := graph.gpq_row_object(fields, exprs);
END
$$;

-- Node plan: the live entities of one type in the workspace (with the inline name, when the
-- pattern gives one) that meet every condition, by confidence, highest first, then by id.
CREATE OR REPLACE FUNCTION graph.gpq_node_statement(ast jsonb, fields text[], OUT sql text,
                                                    OUT params text[])
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
    node jsonb := ast->'match'->0;
    var text := node->>'var';
    conds record;
    shape record;
BEGIN
    params := ARRAY[ast->>'workspace_id', node->>'type'];
    sql := 'FROM graph.graph_entity e WHERE e.workspace_id = $1[1] AND e.entity_type = $1[2] '
           'AND e.deprecated_at IS NULL';
    IF node ? 'name' THEN
        params := params || (node->>'name');
        sql := sql || ' AND e.name = $1[3]';
    END IF;
    conds := graph.gpq_entity_conditions(ast->'where', var, 'e', params);
    params := conds.params;
    sql := sql || conds.sql;
    shape := graph.gpq_entity_row(fields, var, params);
    params := shape.params;
    sql := format('SELECT %s AS j, e.confidence AS c, e.entity_id AS id %s '
                  'ORDER BY e.confidence DESC, e.entity_id LIMIT %s',
                  shape.sql, sql, (ast->>'limit')::bigint);
END
$$;

-- Edge plan: one row per live relation of the pattern's type from a live source entity to a
-- live target entity of the pattern's types in the workspace, that meets every condition on the
-- source, the target, the relation and its properties; by relation confidence, highest first,
-- then by relation id. Built in one pass over the conditions and one over the fields, since
-- each expression of a PL/pgSQL function is prepared again in every transaction that runs it.
CREATE OR REPLACE FUNCTION graph.gpq_edge_statement(ast jsonb, fields text[], OUT sql text,
                                                    OUT params text[])
LANGUAGE plpgsql STABLE AS $$
DECLARE
    src jsonb := ast->'match'->0;
    dst jsonb := ast->'match'->2;
    src_var text := src->>'var';
    rel_var text := ast->'match'->1->>'var';
    dst_var text := dst->>'var';
    where_sql text := '';
    joins text := '';
    row_sql text := '';
    -- The property key of each LEFT JOIN rpp<n>, by n.
    projected text[] := '{}';
    conditions integer := 0;
    pred jsonb;
    item text;
    s_suffix text;
    r_suffix text;
    d_suffix text;
    expr text;
    n integer;
    cond record;
BEGIN
    params := ARRAY[ast->>'workspace_id', src->>'type', ast->'match'->1->>'type', dst->>'type'];
    IF src ? 'name' THEN
        params := params || (src->>'name');
        where_sql := ' AND src.name = $1[5]';
    END IF;
    IF dst ? 'name' THEN
        params := params || (dst->>'name');
        where_sql := where_sql || ' AND dst.name = $1[' || cardinality(params) || ']';
    END IF;

    -- Conditions on the source and the target entity, on the relation's columns, and on its
    -- properties (an inner join each, so a relation without the property drops out). A path
    -- may name more than one of them when the pattern repeats a variable.
    FOR k IN 0 .. jsonb_array_length(ast->'where') - 1 LOOP
        pred := ast->'where'->k;
        item := pred->>'path';
        s_suffix := graph.gpq_var_suffix(item, src_var);
        d_suffix := graph.gpq_var_suffix(item, dst_var);
        r_suffix := graph.gpq_var_suffix(item, rel_var);
        IF s_suffix NOT LIKE 'prop.%' AND s_suffix NOT IN ('relation_id', 'relation_type') THEN
            cond := graph.gpq_condition('src', s_suffix, pred, cardinality(params) + 1);
            params := params || cond.vals;
            where_sql := where_sql || ' AND ' || cond.sql;
        END IF;
        IF d_suffix NOT LIKE 'prop.%' AND d_suffix NOT IN ('relation_id', 'relation_type') THEN
            cond := graph.gpq_condition('dst', d_suffix, pred, cardinality(params) + 1);
            params := params || cond.vals;
            where_sql := where_sql || ' AND ' || cond.sql;
        END IF;
        IF r_suffix LIKE 'prop.%' THEN
            IF pred->>'op' = 'IN' THEN
                PERFORM graph.gpq_unsupported('IN on a relation property');
            END IF;
            params := params || substr(r_suffix, 6);
            cond := graph.gpq_condition('rp' || conditions, NULL, pred, cardinality(params) + 1);
            joins := joins || ' JOIN graph.graph_relation_property rp' || conditions
                     || ' ON rp' || conditions || '.relation_id = r.relation_id AND rp'
                     || conditions || '.property_key = $1[' || cardinality(params) || '] AND '
                     || cond.sql;
            params := params || cond.vals;
            conditions := conditions + 1;
        ELSIF r_suffix IS NOT NULL THEN
            cond := graph.gpq_condition('r', r_suffix, pred, cardinality(params) + 1);
            params := params || cond.vals;
            where_sql := where_sql || ' AND ' || cond.sql;
        END IF;
    END LOOP;

    -- The row: a metadata key of the source or the target, then the source's fields, the
    -- relation's, the target's; anything else is null. A projected property is read through a
    -- LEFT JOIN of its key, so a relation without it keeps its row.
    FOREACH item IN ARRAY fields LOOP
        s_suffix := graph.gpq_var_suffix(item, src_var);
        d_suffix := graph.gpq_var_suffix(item, dst_var);
        r_suffix := graph.gpq_var_suffix(item, rel_var);
        IF s_suffix LIKE 'metadata.%' THEN
            params := params || substr(s_suffix, 10);
            expr := 'graph.gpq_extracted_json(src.metadata_json, $1['
                    || cardinality(params) || '])';
        ELSIF d_suffix LIKE 'metadata.%' THEN
            params := params || substr(d_suffix, 10);
            expr := 'graph.gpq_extracted_json(dst.metadata_json, $1['
                    || cardinality(params) || '])';
        ELSIF s_suffix IS NOT NULL THEN
            expr := graph.gpq_entity_field(s_suffix, 'src', NULL);
        ELSIF r_suffix LIKE 'prop.%' THEN
            n := array_position(projected, substr(r_suffix, 6));
            IF n IS NULL THEN
                projected := projected || substr(r_suffix, 6);
                params := params || substr(r_suffix, 6);
                n := cardinality(projected);
                joins := joins || ' LEFT JOIN graph.graph_relation_property rpp' || n
                         || ' ON rpp' || n || '.relation_id = r.relation_id AND rpp' || n
                         || '.property_key = $1[' || cardinality(params) || ']';
            END IF;
            expr := graph.gpq_property_field('rpp' || n);
        ELSIF r_suffix IS NOT NULL THEN
            expr := CASE r_suffix
                WHEN 'relation_id' THEN 'r.relation_id::text'
                WHEN 'relation_type' THEN 'coalesce(to_json(r.relation_type)::text, ''null'')'
                WHEN 'confidence' THEN 'graph.gpq_double_json(r.confidence)'
                WHEN 'metadata' THEN 'graph.gpq_stored_json(r.metadata_json)'
                -- A relation metadata key has no column of its own.
                ELSE '''null''' END;
        ELSIF d_suffix IS NOT NULL THEN
            expr := graph.gpq_entity_field(d_suffix, 'dst', NULL);
        ELSE
            expr := '''null''';
        END IF;
        -- The member's name, quoted as a literal, then its value.
        row_sql := row_sql || CASE WHEN row_sql = '' THEN '' ELSE ' || '','' || ' END
                   || format('%L || ', to_json(item)::text || ':') || expr;
    END LOOP;

    sql := 'SELECT ' || CASE WHEN row_sql = '' THEN '''{}''' ELSE '''{'' || ' || row_sql
                                                                   || ' || ''}''' END
           || ' AS j, r.confidence AS c, r.relation_id AS id '
              'FROM graph.graph_entity src '
              'JOIN graph.graph_relation r ON r.workspace_id = src.workspace_id '
              'AND r.source_id = src.entity_id '
              'JOIN graph.graph_entity dst ON dst.workspace_id = src.workspace_id '
              'AND dst.entity_id = r.target_id' || joins
           || ' WHERE src.workspace_id = $1[1] AND src.entity_type = $1[2] '
              'AND r.relation_type = $1[3] AND dst.entity_type = $1[4] '
              'AND src.deprecated_at IS NULL AND r.deprecated_at IS NULL '
              'AND dst.deprecated_at IS NULL' || where_sql
           || ' ORDER BY r.confidence DESC, r.relation_id LIMIT ' || (ast->>'limit')::bigint;
END
$$;

-- The relation types a hop query walks, once every condition of the HOPS plan holds: an edge
-- pattern from a named source, a range from 1, and no condition but relation_type IN lists (the
-- first list is walked).
CREATE OR REPLACE FUNCTION graph.gpq_hop_types(ast jsonb) RETURNS text[]
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
    rel_var text := ast->'match'->1->>'var';
    pred jsonb;
    types text[];
    first boolean := true;
BEGIN
    IF jsonb_array_length(ast->'match') <> 3 THEN
        PERFORM graph.gpq_unsupported('a hop query needs a relation pattern');
    END IF;
    IF jsonb_array_length(ast->'where') = 0 OR (ast->'hops'->>'min')::numeric <> 1 THEN
        PERFORM graph.gpq_unsupported('a hop query starts at one hop and lists relation types');
    END IF;
    FOR k IN 0 .. jsonb_array_length(ast->'where') - 1 LOOP
        pred := ast->'where'->k;
        IF pred->>'path' = rel_var || '.relation_type' AND first THEN
            first := false;
            IF pred->>'op' = 'IN' AND jsonb_typeof(pred->'value_list') = 'array' THEN
                SELECT coalesce(array_agg(t ORDER BY n), '{}') INTO types
                FROM jsonb_array_elements_text(pred->'value_list') WITH ORDINALITY AS l(t, n);
            END IF;
        END IF;
    END LOOP;
    IF types IS NULL THEN
        PERFORM graph.gpq_unsupported('a hop query needs relation_type IN (...)');
    END IF;
    FOR k IN 0 .. jsonb_array_length(ast->'where') - 1 LOOP
        pred := ast->'where'->k;
        IF NOT (pred->>'path' = rel_var || '.relation_type' AND pred->>'op' = 'IN'
                AND jsonb_typeof(pred->'value_list') = 'array') THEN
            PERFORM graph.gpq_unsupported('a hop query takes no other condition');
        END IF;
    END LOOP;
    IF cardinality(types) = 0 THEN
        PERFORM graph.gpq_unsupported('a hop query needs at least one relation type');
    END IF;
    IF NOT ast->'match'->0 ? 'name' THEN
        PERFORM graph.gpq_unsupported('a hop query starts from a named entity');
    END IF;
    IF (ast->'hops'->>'max')::numeric > 9223372036854775807 THEN
        PERFORM graph.gpq_unsupported('hop maximum above the signed 64-bit range');
    END IF;
    RETURN types;
END
$$;

-- The HOPS walk as one statement: the entities that live relations of the listed types ($3) in
-- the workspace ($2) lead to from the start entities ($1), breadth first, up to the depth $4.
-- Each entity comes once, at the first level that reaches it: the UNION of a recursive query
-- drops every row it has given before, so its hash table is the set of entities visited and the
-- walk costs one index lookup per entity it expands, whatever the number of levels. An entity's
-- row carries no depth (the same entity at another depth would be another row); instead each
-- level ends with a marker row (NULL, the level) that the marker of the level before gives, and
-- whoever reads the rows counts the levels by the markers. The marker of a level is the last row
-- of its level: the level's rows come from the rows of the level before in their order, and the
-- marker there was the last. The statement never ends by itself on a cycle or past the maximum
-- depth (markers go on as long as entities do, and entities beyond the maximum still come), so
-- it is read row by row and left once a level is empty or the maximum is reached.
CREATE OR REPLACE FUNCTION graph.gpq_hop_walk_sql() RETURNS text
LANGUAGE sql IMMUTABLE
RETURN 'WITH RECURSIVE walk(id, lvl) AS ('
       'SELECT r.target_id, NULL::bigint FROM graph.graph_relation r '
       'WHERE r.source_id = ANY ($1) AND r.workspace_id = $2 AND r.deprecated_at IS NULL '
       'AND r.relation_type = ANY ($3) '
       'UNION ALL SELECT NULL, 1::bigint '
       'UNION SELECT n.id, n.lvl FROM walk w CROSS JOIN LATERAL ('
       'SELECT r.target_id, NULL::bigint FROM graph.graph_relation r '
       'WHERE r.source_id = w.id AND r.workspace_id = $2 AND r.deprecated_at IS NULL '
       'AND r.relation_type = ANY ($3) '
       'UNION ALL SELECT NULL, w.lvl + 1 WHERE w.lvl < $4) AS n(id, lvl)) '
       'SELECT id, lvl FROM walk';

-- The plan of one statement of the function, as its lines, with the values it runs with.
-- PostgreSQL explains only in volatile functions; debug output alone calls these.
CREATE OR REPLACE FUNCTION graph.gpq_explain(sql text, params text[], ids bigint[],
                                             depths bigint[]) RETURNS text[]
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
    lines text[] := '{}';
    line text;
BEGIN
    FOR line IN EXECUTE 'EXPLAIN (COSTS OFF) ' || sql USING params, ids, depths LOOP
        lines := lines || line;
    END LOOP;
    RETURN lines;
END
$$;

-- The same for the walk, whose statement the session plans once, as a generic plan: prepared
-- for the moment, so that its plan is that plan.
CREATE OR REPLACE FUNCTION graph.gpq_explain_walk(frontier bigint[], ws text, types text[],
                                                  max_depth bigint)
RETURNS text[]
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
    lines text[] := '{}';
    line text;
BEGIN
    IF EXISTS (SELECT FROM pg_catalog.pg_prepared_statements
               WHERE name = 'graph_pattern_walk') THEN
        DEALLOCATE graph_pattern_walk;
    END IF;
    EXECUTE 'PREPARE graph_pattern_walk(bigint[], text, text[], bigint) AS '
            || graph.gpq_hop_walk_sql();
    FOR line IN EXECUTE format('EXPLAIN (COSTS OFF) EXECUTE graph_pattern_walk(%L, %L, %L, %L)',
                               frontier, ws, types, max_depth) LOOP
        lines := lines || line;
    END LOOP;
    DEALLOCATE graph_pattern_walk;
    RETURN lines;
END
$$;

-- HOPS plan: walks from the named source entity along live relations of the listed types in
-- the workspace, breadth first, visiting every entity once, at the smallest depth from 1 at
-- which it is reached, up to the range's maximum. Intermediate entities are not tested; the
-- answer is the live entities of the target type in the workspace, by depth, then by id. Returns
-- the walked entities and their depths, and the statement that answers from them ($2 and $3);
-- with `explain`, the plan of the walk.
CREATE OR REPLACE FUNCTION graph.gpq_hops_walk(ast jsonb, fields text[], explain boolean,
                                               OUT ids bigint[], OUT depths bigint[],
                                               OUT levels bigint, OUT sql text,
                                               OUT params text[], OUT walk_plan text[])
LANGUAGE plpgsql STABLE AS $$
DECLARE
    types text[] := graph.gpq_hop_types(ast);
    src jsonb := ast->'match'->0;
    dst jsonb := ast->'match'->2;
    dst_var text := dst->>'var';
    ws text := ast->>'workspace_id';
    max_depth bigint := (ast->'hops'->>'max')::bigint;
    lim bigint := (ast->>'limit')::bigint;
    frontier bigint[];
    -- One row of the walk: an entity (id), or the end of the level lvl (id NULL).
    step record;
    -- The level whose entities are being read, and whether it has any yet.
    level bigint := 1;
    level_empty boolean := true;
    -- How many of the walked entities (the first ones) have been counted, and how many of them
    -- are live entities of the target type.
    counted integer := 0;
    found bigint := 0;
    shape record;
BEGIN
    ids := '{}';
    depths := '{}';
    levels := 0;
    SELECT array_agg(e.entity_id) INTO frontier
    FROM graph.graph_entity e
    WHERE e.workspace_id = ws AND e.entity_type = src->>'type' AND e.name = src->>'name'
      AND e.deprecated_at IS NULL;
    IF explain THEN
        walk_plan := graph.gpq_explain_walk(frontier, ws, types, max_depth);
    END IF;
    -- The statement of graph.gpq_hop_walk_sql(), written out so that the session plans it once.
    -- Appending to an array variable extends it in place.
    FOR step IN
        WITH RECURSIVE walk(id, lvl) AS (
            SELECT r.target_id, NULL::bigint FROM graph.graph_relation r
            WHERE r.source_id = ANY (frontier) AND r.workspace_id = ws
              AND r.deprecated_at IS NULL AND r.relation_type = ANY (types)
            UNION ALL SELECT NULL, 1::bigint
            UNION SELECT n.id, n.lvl FROM walk w CROSS JOIN LATERAL (
                SELECT r.target_id, NULL::bigint FROM graph.graph_relation r
                WHERE r.source_id = w.id AND r.workspace_id = ws
                  AND r.deprecated_at IS NULL AND r.relation_type = ANY (types)
                UNION ALL SELECT NULL, w.lvl + 1 WHERE w.lvl < max_depth) AS n(id, lvl))
        SELECT id, lvl FROM walk
    LOOP
        IF step.id IS NOT NULL THEN
            ids := ids || step.id;
            depths := depths || level;
            level_empty := false;
            CONTINUE;
        END IF;
        -- The end of a level: nothing lies beyond an empty one or the maximum.
        EXIT WHEN level_empty;
        levels := level;
        EXIT WHEN level >= max_depth;
        -- Deeper entities sort after these: once the answer is full, the walk can stop. The
        -- entities are counted in batches that at least double what was counted before, so
        -- that a long thin walk (a chain, a ring) pays a few counts instead of one per level.
        IF cardinality(ids) >= lim AND cardinality(ids) - counted >= greatest(counted, lim) THEN
            found := found + (SELECT count(*) FROM graph.graph_entity e
                              WHERE e.entity_id = ANY (ids[counted + 1:])
                                AND e.workspace_id = ws AND e.entity_type = dst->>'type'
                                AND e.deprecated_at IS NULL);
            counted := cardinality(ids);
            EXIT WHEN found >= lim;
        END IF;
        level := level + 1;
        level_empty := true;
    END LOOP;

    params := ARRAY[ws, dst->>'type'];
    shape := graph.gpq_entity_row(fields, dst_var, params);
    params := shape.params;
    sql := format('SELECT %s AS j, w.depth AS c, e.entity_id AS id '
                  'FROM unnest($2, $3) AS w(entity_id, depth) '
                  'JOIN graph.graph_entity e ON e.entity_id = w.entity_id '
                  'WHERE e.workspace_id = $1[1] AND e.entity_type = $1[2] '
                  'AND e.deprecated_at IS NULL '
                  'ORDER BY w.depth, e.entity_id LIMIT %s',
                  shape.sql, lim);
END
$$;

-- Projection-bundle plan: the pattern's (source) node must be of the type ProjectionResult; the
-- first = condition on its metadata.projection_id names the projection, and must name it with a
-- text, which becomes the second parameter. Other conditions and the inline name play no part.
CREATE OR REPLACE FUNCTION graph.gpq_bundle_statement(ast jsonb, OUT sql text,
                                                      OUT params text[])
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
    node jsonb := ast->'match'->0;
    var text := node->>'var';
    pred jsonb;
    projection_id text;
BEGIN
    IF ast->'project'->>'bundle' IS DISTINCT FROM 'projection_get' THEN
        PERFORM graph.gpq_invalid('unknown bundle projection');
    END IF;
    IF node->>'type' IS DISTINCT FROM 'ProjectionResult' THEN
        PERFORM graph.gpq_unsupported('the bundle reads ProjectionResult entities');
    END IF;
    FOR k IN 0 .. jsonb_array_length(ast->'where') - 1 LOOP
        pred := ast->'where'->k;
        IF pred->>'path' = var || '.metadata.projection_id' AND pred->>'op' = '=' THEN
            projection_id := CASE WHEN jsonb_typeof(pred->'value') = 'string'
                                  THEN pred->>'value' END;
            EXIT;
        END IF;
    END LOOP;
    IF projection_id IS NULL THEN
        PERFORM graph.gpq_unsupported('the bundle needs metadata.projection_id = ''...''');
    END IF;
    params := ARRAY[ast->>'workspace_id', projection_id];
    sql := format(
        'SELECT ''{"entity_id":'' || e.entity_id || '',"entity_type":'' '
        '|| to_json(e.entity_type)::text || '',"name":'' || to_json(e.name)::text '
        '|| '',"confidence":'' || graph.gpq_double_json(e.confidence) '
        '|| '',"metadata":'' || graph.gpq_stored_json(e.metadata_json) || ''}'' AS j, '
        'e.confidence AS c, e.entity_id AS id '
        'FROM graph.graph_entity e '
        'WHERE e.workspace_id = $1[1] AND e.entity_type = ''ProjectionResult'' '
        'AND %s AND e.deprecated_at IS NULL '
        'ORDER BY e.confidence DESC, e.entity_id LIMIT %s',
        CASE WHEN left(projection_id, 1) IN ('{', '[')
             -- An object or array member matches its text without blanks, as in SQLite.
             THEN '(graph.metadata_string(e.metadata_json, ''projection_id'') = $1[2] OR '
                  'CASE WHEN strpos(e.metadata_json, ''\u'') = 0 '
                  'THEN json_typeof(e.metadata_json::json -> ''projection_id'') IN (''object'', '
                  '''array'') AND graph.gpq_json_minify((e.metadata_json::json -> '
                  '''projection_id'')::text) COLLATE "C" = $1[2] '
                  'ELSE left(graph.metadata_member_token(e.metadata_json, ''projection_id''), 1) '
                  'IN (''{'', ''['') AND graph.metadata_member_token(e.metadata_json, '
                  '''projection_id'') = $1[2] END)'
             ELSE 'graph.metadata_string(e.metadata_json, ''projection_id'') = $1[2]' END,
        (ast->>'limit')::bigint);
END
$$;

-- Runs the statement `head` FROM (`sql`) (parameters $1 text[], $2 and $3 bigint[]), whose text
-- hashes to `key`, from a prepared statement of the session, and returns its one row. There are
-- 16 names, one per last hex digit of the key, so a session never holds more than 16 of these.
-- Each prepared statement takes its own whole text as a fourth parameter and runs nothing unless
-- it is given that text: a name that holds another statement (or none yet), whatever its hash,
-- is prepared again with this one. Planned as the caller's settings say (pattern_query_ast asks for PostgreSQL's
-- generic plan), executed with the values as quoted literals.
CREATE OR REPLACE FUNCTION graph.gpq_run_prepared(head text, sql text, key text, params text[],
                                                  ids bigint[], depths bigint[],
                                                  OUT rows_text text, OUT returned bigint,
                                                  OUT prepared text)
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
    command text := head || ' FROM (' || sql || ') AS q';
    run text;
    matched boolean;
BEGIN
    prepared := 'graph_pattern_query_' || right(key, 1);
    run := format('EXECUTE %I(%L, %L, %L, %L)', prepared, params, ids, depths, command);
    BEGIN
        EXECUTE run INTO rows_text, returned, matched;
    EXCEPTION WHEN invalid_sql_statement_name THEN
        -- Not prepared yet in this session, or dropped since (DEALLOCATE, DISCARD).
        matched := NULL;
    END;
    IF matched IS NOT TRUE THEN
        IF matched IS NOT NULL THEN
            EXECUTE format('DEALLOCATE %I', prepared);
        END IF;
        EXECUTE format('PREPARE %I(text[], bigint[], bigint[], text) AS %s, $4 = %L '
                       'FROM (%s) AS q WHERE $4 = %L', prepared, head, command, sql, command);
        EXECUTE run INTO rows_text, returned, matched;
    END IF;
END
$$;

CREATE OR REPLACE FUNCTION graph.pattern_query_ast(ast jsonb, options jsonb) RETURNS json
-- Volatile: it prepares statements in the session.
LANGUAGE plpgsql VOLATILE
-- The shortest exact text of a double, whatever the session asked for.
SET extra_float_digits = 1
SET search_path = pg_catalog, pg_temp
-- Switched off around one statement below, and back to the caller's value on the way out.
SET enable_sort = on
-- A parallel worker takes longer to start than these statements take to run.
SET max_parallel_workers_per_gather = 0
-- Costing a merge join probes the join keys' indexes for their smallest and largest values at
-- every planning, which took longer than planning everything else of an edge statement; the
-- plans here join by nested loops over the indexes or by hashing.
SET enable_mergejoin = off
-- Statements run from text (EXECUTE ... USING) are planned with their values every time. The
-- rest, the walk's steps and the statements kept prepared (named edge patterns, the answers of
-- small walks), are planned once per session: their plans start from index lookups whatever the
-- values.
SET plan_cache_mode = force_generic_plan
AS $fn$
DECLARE
    started timestamptz := clock_timestamp();
    elapsed numeric;
    -- Options other than debug, or options that are no object, change nothing.
    debug boolean := coalesce(options @> '{"debug": true}', false);
    fields text[];
    plan text;
    sql text;
    params text[];
    ids bigint[];
    depths bigint[];
    built record;
    ran record;
    walk record;
    hop_levels bigint;
    walk_plan text[];
    query_plan text[];
    rows_text text;
    returned bigint;
    doc text;
    head text;
    command text;
    -- The prepared statement that answered, if one did, and the hash of its text.
    prepared text;
    key text;
    seen text;
    odd boolean;
BEGIN
    -- One JSON path test of the whole shape: prepared once per session and set up again in
    -- each transaction, it costs far less than the same test in SQL operators. A missing
    -- "project" is an empty list of fields.
    IF NOT coalesce(jsonb_path_match(ast, '$.type() == "object"
           && $.workspace_id.type() == "string"
           && $.match.type() == "array" && ($.match.size() == 1 || $.match.size() == 3)
           && $.where.type() == "array"
           && (!exists($.project) || $.project.type() == "array" || $.project.type() == "object")
           && $.limit.type() == "number" && $.limit >= 1 && $.limit <= 1000
           && $.limit.floor() == $.limit
           && (!exists($.hops) || $.hops.type() == "object" && $.hops.min.type() == "number"
                                  && $.hops.max.type() == "number")
           && !exists($.match[*] ? (!exists(@.var) || @.var.type() != "string"
                                    || !exists(@.type) || @.type.type() != "string"
                                    || exists(@.name) && @.name.type() != "string"))
           && !exists($.where[*] ? (!exists(@.path) || @.path.type() != "string"
                                    || !exists(@.op) || @.op.type() != "string"))', '{}', true),
           false) THEN
        PERFORM graph.gpq_invalid('the query AST does not have the shape the backend writes');
    END IF;

    IF jsonb_typeof(ast->'project') = 'object' THEN
        plan := 'bundle';
        built := graph.gpq_bundle_statement(ast);
        sql := built.sql;
        params := built.params;
    ELSE
        SELECT coalesce(array_agg(p.f #>> '{}' ORDER BY p.n), '{}'),
               coalesce(bool_or(jsonb_typeof(p.f) <> 'string'), false)
        INTO fields, odd
        FROM jsonb_array_elements(ast->'project') WITH ORDINALITY AS p(f, n);
        IF odd THEN
            PERFORM graph.gpq_invalid('a projected field is not a text');
        END IF;
        IF ast ? 'hops' THEN
            plan := 'hops';
            walk := graph.gpq_hops_walk(ast, fields, debug);
            sql := walk.sql;
            params := walk.params;
            ids := walk.ids;
            depths := walk.depths;
            hop_levels := walk.levels;
            walk_plan := walk.walk_plan;
        ELSIF jsonb_array_length(ast->'match') = 1 THEN
            plan := 'node';
            built := graph.gpq_node_statement(ast, fields);
            sql := built.sql;
            params := built.params;
            -- PostgreSQL cannot tell how many entities a metadata condition keeps, and guesses
            -- very few, so it would sort every entity of the type. Walking the answer-order index
            -- instead stops at the limit, and costs little more than the sort when the condition
            -- is rare.
            IF NOT ast->'match'->0 ? 'name' AND EXISTS (
                   SELECT FROM jsonb_array_elements(ast->'where') AS w(p)
                   WHERE graph.gpq_is_entity_condition(p->>'path', ast->'match'->0->>'var')
                     AND graph.gpq_suffix(p->>'path', ast->'match'->0->>'var')
                         LIKE 'metadata.%') THEN
                PERFORM set_config('enable_sort', 'off', true);
            END IF;
        ELSE
            plan := 'edge';
            built := graph.gpq_edge_statement(ast, fields);
            sql := built.sql;
            params := built.params;
        END IF;
    END IF;

    head := 'SELECT coalesce(string_agg(j, '','' ORDER BY c'
            || CASE WHEN plan = 'hops' THEN '' ELSE ' DESC' END || ', id), ''''), count(*)';
    command := head || ' FROM (' || sql || ') AS q';
    -- A named end is looked up by its unique key and a walk's entities by theirs, so one generic
    -- plan serves every such call of the session: a statement the session runs a second time
    -- is kept as a prepared statement from then on. The session remembers the hashes of the
    -- last 16 statements it ran this way (a failed transaction forgets what it added: the
    -- statement then runs once more from its text). A walk of many entities always runs from
    -- its text (its values would make a long literal) and gets a plan for its size.
    IF (plan = 'edge' AND (ast->'match'->0 ? 'name' OR ast->'match'->2 ? 'name'))
       OR (plan = 'hops' AND cardinality(ids) <= 1000) THEN
        -- A 64-bit hash: cheaper to take on a session's first call than a digest.
        key := to_hex(hashtextextended(command, 0));
        seen := coalesce(current_setting('graph.pattern_query_seen', true), '');
        IF seen NOT LIKE '% ' || key || ' %' THEN
            seen := set_config('graph.pattern_query_seen',
                               substr(' ' || key || ' ' || seen, 1, 16 * 18), false);
            key := NULL;
        END IF;
    END IF;
    IF key IS NOT NULL THEN
        ran := graph.gpq_run_prepared(head, sql, key, params, ids, depths);
        rows_text := ran.rows_text;
        returned := ran.returned;
        prepared := ran.prepared;
    ELSE
        EXECUTE command INTO rows_text, returned USING params, ids, depths;
    END IF;
    elapsed := extract(epoch FROM clock_timestamp() - started);
    doc := '{"workspace_id":' || to_json(ast->>'workspace_id')::text || ',"backend":"postgres",'
           || CASE WHEN plan = 'bundle'
                   THEN '"bundle":"projection_get","projection_id":' || to_json(params[2])::text
                        || ',"projection_results":[' || rows_text || ']'
                   ELSE '"limit":' || (ast->>'limit')::bigint
                        || ',"columns":' || array_to_json(fields)::text
                        || ',"rows":[' || rows_text || '],"returned":' || returned END;

    IF debug THEN
        -- Planned again under the settings the statement ran with; its time is not counted.
        query_plan := graph.gpq_explain(
            CASE WHEN prepared IS NULL THEN sql
                 ELSE format('EXECUTE %I(%L, %L, %L, %L)', prepared, params, ids, depths, command)
                 END,
            params, ids, depths);
        doc := doc || ',"debug":' || json_strip_nulls(json_build_object(
            'plan', plan,
            'elapsed_ms', round(elapsed * 1000, 3),
            'sql', sql,
            'parameters', params,
            'prepared_statement', prepared,
            'query_plan', query_plan,
            'hop_levels', hop_levels,
            'walked_entities', cardinality(ids),
            'walk_sql', CASE WHEN plan = 'hops' THEN graph.gpq_hop_walk_sql() END,
            'walk_plan', walk_plan
        ))::text;
    END IF;
    RETURN (doc || '}')::json;
END
$fn$;
