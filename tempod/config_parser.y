/* The configuration grammar: an LALR(1) parser that records every statement
 * of a configuration text in the global tree cfgt. Parsing only records;
 * the appliers act on the tree after the whole text has been read.
 *
 * Token codes are pinned (258..443, matching config_keywords.def, which the
 * scanner checks at compile time); the five character tokens follow them in
 * the symbol table in the order = ( ) { }. Keep the default reductions: the
 * end and simulate actions run before the next token is read, and the
 * includefile action right after its line's end of command has been read.
 */

%code top {
/* yyparse below wraps the generated parser. */
#define yyparse config_parse_tokens
}

%code requires {
#include "config_tree.h"
}

%code provides {
void yyerror(const char *msg);
}

%code {
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/socket.h>

#include "config_scanner.h"
#include "logging.h"
#include "remote_config.h"

#define YYINITDEPTH 200
#define YYMAXDEPTH 1000

/* Statements refused in remote text, and the options of them. */
static bool refused_remotely(int token, const char *fmt)
{
	if (input_from_file)
		return false;
	char msg[128];
	std::snprintf(msg, sizeof(msg), fmt, keyword(token));
	yyerror(msg);
	return true;
}

/* Replaces an owned string member. */
static void set_string(char **member, char *value)
{
	std::free(*member);
	*member = value;
}

/* A refused crypto option stands in the option list as attr 0. */
#define CRYPTO_REFUSED 0
}

%define parse.error custom
%define parse.trace
%expect 0

%union {
	char *String;
	double Double;
	int Integer;
	unsigned U_int;
	gen_fifo<string_node> *String_fifo;
	attr_val *Attr_val;
	attr_val_fifo *Attr_val_fifo;
	int_fifo *Int_fifo;
	address_node *Address_node;
	address_fifo *Address_fifo;
	setvar_node *Set_var;
	sim_server *Sim_server;
	sim_server_fifo *Sim_server_fifo;
	void *Sim_script;
}

%token YYEOF 0 "$end"
%token <Integer>  T_Abbrev             258
%token <Integer>  T_Age                259
%token <Integer>  T_All                260
%token <Integer>  T_Allan              261
%token <Integer>  T_Allpeers           262
%token <Integer>  T_Auth               263
%token <Integer>  T_Autokey            264
%token <Integer>  T_Automax            265
%token <Integer>  T_Average            266
%token <Integer>  T_Bclient            267
%token <Integer>  T_Beacon             268
%token <Integer>  T_Broadcast          269
%token <Integer>  T_Broadcastclient    270
%token <Integer>  T_Broadcastdelay     271
%token <Integer>  T_Burst              272
%token <Integer>  T_Calibrate          273
%token <Integer>  T_Ceiling            274
%token <Integer>  T_Clockstats         275
%token <Integer>  T_Cohort             276
%token <Integer>  T_ControlKey         277
%token <Integer>  T_Crypto             278
%token <Integer>  T_Cryptostats        279
%token <Integer>  T_Ctl                280
%token <Integer>  T_Day                281
%token <Integer>  T_Default            282
%token <Integer>  T_Digest             283
%token <Integer>  T_Disable            284
%token <Integer>  T_Discard            285
%token <Integer>  T_Dispersion         286
%token <Double>   T_Double             287
%token <Integer>  T_Driftfile          288
%token <Integer>  T_Drop               289
%token <Integer>  T_Ellipsis           290
%token <Integer>  T_Enable             291
%token <Integer>  T_End                292
%token <Integer>  T_False              293
%token <Integer>  T_File               294
%token <Integer>  T_Filegen            295
%token <Integer>  T_Filenum            296
%token <Integer>  T_Flag1              297
%token <Integer>  T_Flag2              298
%token <Integer>  T_Flag3              299
%token <Integer>  T_Flag4              300
%token <Integer>  T_Flake              301
%token <Integer>  T_Floor              302
%token <Integer>  T_Freq               303
%token <Integer>  T_Fudge              304
%token <Integer>  T_Host               305
%token <Integer>  T_Huffpuff           306
%token <Integer>  T_Iburst             307
%token <Integer>  T_Ident              308
%token <Integer>  T_Ignore             309
%token <Integer>  T_Incalloc           310
%token <Integer>  T_Incmem             311
%token <Integer>  T_Initalloc          312
%token <Integer>  T_Initmem            313
%token <Integer>  T_Includefile        314
%token <Integer>  T_Integer            315
%token <Integer>  T_Interface          316
%token <Integer>  T_Intrange           317
%token <Integer>  T_Io                 318
%token <Integer>  T_Ipv4               319
%token <Integer>  T_Ipv4_flag          320
%token <Integer>  T_Ipv6               321
%token <Integer>  T_Ipv6_flag          322
%token <Integer>  T_Kernel             323
%token <Integer>  T_Key                324
%token <Integer>  T_Keys               325
%token <Integer>  T_Keysdir            326
%token <Integer>  T_Kod                327
%token <Integer>  T_Mssntp             328
%token <Integer>  T_Leapfile           329
%token <Integer>  T_Limited            330
%token <Integer>  T_Link               331
%token <Integer>  T_Listen             332
%token <Integer>  T_Logconfig          333
%token <Integer>  T_Logfile            334
%token <Integer>  T_Loopstats          335
%token <Integer>  T_Lowpriotrap        336
%token <Integer>  T_Manycastclient     337
%token <Integer>  T_Manycastserver     338
%token <Integer>  T_Mask               339
%token <Integer>  T_Maxage             340
%token <Integer>  T_Maxclock           341
%token <Integer>  T_Maxdepth           342
%token <Integer>  T_Maxdist            343
%token <Integer>  T_Maxmem             344
%token <Integer>  T_Maxpoll            345
%token <Integer>  T_Mem                346
%token <Integer>  T_Memlock            347
%token <Integer>  T_Minclock           348
%token <Integer>  T_Mindepth           349
%token <Integer>  T_Mindist            350
%token <Integer>  T_Minimum            351
%token <Integer>  T_Minpoll            352
%token <Integer>  T_Minsane            353
%token <Integer>  T_Mode               354
%token <Integer>  T_Mode7              355
%token <Integer>  T_Monitor            356
%token <Integer>  T_Month              357
%token <Integer>  T_Mru                358
%token <Integer>  T_Multicastclient    359
%token <Integer>  T_Nic                360
%token <Integer>  T_Nolink             361
%token <Integer>  T_Nomodify           362
%token <Integer>  T_Nomrulist          363
%token <Integer>  T_None               364
%token <Integer>  T_Nonvolatile        365
%token <Integer>  T_Nopeer             366
%token <Integer>  T_Noquery            367
%token <Integer>  T_Noselect           368
%token <Integer>  T_Noserve            369
%token <Integer>  T_Notrap             370
%token <Integer>  T_Notrust            371
%token <Integer>  T_Ntp                372
%token <Integer>  T_Ntpport            373
%token <Integer>  T_NtpSignDsocket     374
%token <Integer>  T_Orphan             375
%token <Integer>  T_Orphanwait         376
%token <Integer>  T_Panic              377
%token <Integer>  T_Peer               378
%token <Integer>  T_Peerstats          379
%token <Integer>  T_Phone              380
%token <Integer>  T_Pid                381
%token <Integer>  T_Pidfile            382
%token <Integer>  T_Pool               383
%token <Integer>  T_Port               384
%token <Integer>  T_Preempt            385
%token <Integer>  T_Prefer             386
%token <Integer>  T_Protostats         387
%token <Integer>  T_Pw                 388
%token <Integer>  T_Randfile           389
%token <Integer>  T_Rawstats           390
%token <Integer>  T_Refid              391
%token <Integer>  T_Requestkey         392
%token <Integer>  T_Reset              393
%token <Integer>  T_Restrict           394
%token <Integer>  T_Revoke             395
%token <Integer>  T_Rlimit             396
%token <Integer>  T_Saveconfigdir      397
%token <Integer>  T_Server             398
%token <Integer>  T_Setvar             399
%token <Integer>  T_Source             400
%token <Integer>  T_Stacksize          401
%token <Integer>  T_Statistics         402
%token <Integer>  T_Stats              403
%token <Integer>  T_Statsdir           404
%token <Integer>  T_Step               405
%token <Integer>  T_Stepout            406
%token <Integer>  T_Stratum            407
%token <String>   T_String             408
%token <Integer>  T_Sys                409
%token <Integer>  T_Sysstats           410
%token <Integer>  T_Tick               411
%token <Integer>  T_Time1              412
%token <Integer>  T_Time2              413
%token <Integer>  T_Timer              414
%token <Integer>  T_Timingstats        415
%token <Integer>  T_Tinker             416
%token <Integer>  T_Tos                417
%token <Integer>  T_Trap               418
%token <Integer>  T_True               419
%token <Integer>  T_Trustedkey         420
%token <Integer>  T_Ttl                421
%token <Integer>  T_Type               422
%token <U_int>    T_U_int              423
%token <Integer>  T_Unconfig           424
%token <Integer>  T_Unpeer             425
%token <Integer>  T_Version            426
%token <Integer>  T_WanderThreshold    427
%token <Integer>  T_Week               428
%token <Integer>  T_Wildcard           429
%token <Integer>  T_Xleave             430
%token <Integer>  T_Year               431
%token <Integer>  T_Flag               432
%token <Integer>  T_EOC                433
%token <Integer>  T_Simulate           434
%token <Integer>  T_Beep_Delay         435
%token <Integer>  T_Sim_Duration       436
%token <Integer>  T_Server_Offset      437
%token <Integer>  T_Duration           438
%token <Integer>  T_Freq_Offset        439
%token <Integer>  T_Wander             440
%token <Integer>  T_Jitter             441
%token <Integer>  T_Prop_Delay         442
%token <Integer>  T_Proc_Delay         443
%token '=' '(' ')' '{' '}'

%type <Integer>		access_control_flag
%type <Int_fifo>	ac_flag_list
%type <Address_node>	address
%type <Integer>		address_fam
%type <Address_fifo>	address_list
%type <Integer>		boolean
%type <Integer>		client_type
%type <Integer>		counter_set_keyword
%type <Int_fifo>	counter_set_list
%type <Attr_val>	crypto_command
%type <Attr_val_fifo>	crypto_command_list
%type <Integer>		crypto_str_keyword
%type <Attr_val>	discard_option
%type <Integer>		discard_option_keyword
%type <Attr_val_fifo>	discard_option_list
%type <Integer>		enable_disable
%type <Attr_val>	filegen_option
%type <Attr_val_fifo>	filegen_option_list
%type <Integer>		filegen_type
%type <Attr_val>	fudge_factor
%type <Integer>		fudge_factor_bool_keyword
%type <Integer>		fudge_factor_dbl_keyword
%type <Attr_val_fifo>	fudge_factor_list
%type <Integer>		fudge_factor_string_keyword
%type <Attr_val_fifo>	integer_list_range
%type <Attr_val>	integer_list_range_elt
%type <Attr_val>	integer_range
%type <Int_fifo>	integer_list
%type <Integer>		nic_rule_action
%type <Integer>		interface_nic
%type <Address_node>	ip_address
%type <Integer>		link_nolink
%type <Attr_val>	log_config_command
%type <Attr_val_fifo>	log_config_list
%type <Integer>		misc_cmd_dbl_keyword
%type <Integer>		misc_cmd_str_keyword
%type <Integer>		misc_cmd_str_lcl_keyword
%type <Attr_val>	mru_option
%type <Integer>		mru_option_keyword
%type <Attr_val_fifo>	mru_option_list
%type <Integer>		nic_rule_class
%type <Double>		number
%type <Attr_val>	option
%type <Attr_val>	option_flag
%type <Integer>		option_flag_keyword
%type <Attr_val_fifo>	option_list
%type <Attr_val>	option_int
%type <Integer>		option_int_keyword
%type <Attr_val>	option_string
%type <Attr_val>	rlimit_option
%type <Integer>		rlimit_option_keyword
%type <Attr_val_fifo>	rlimit_option_list
%type <Integer>		stat
%type <Int_fifo>	stats_list
%type <String_fifo>	string_list
%type <Attr_val>	system_option
%type <Integer>		system_option_flag_keyword
%type <Integer>		system_option_local_flag_keyword
%type <Attr_val_fifo>	system_option_list
%type <Integer>		t_default_or_zero
%type <Integer>		tinker_option_keyword
%type <Attr_val>	tinker_option
%type <Attr_val_fifo>	tinker_option_list
%type <Attr_val>	tos_option
%type <Integer>		tos_option_dbl_keyword
%type <Integer>		tos_option_int_keyword
%type <Attr_val_fifo>	tos_option_list
%type <Attr_val>	trap_option
%type <Attr_val_fifo>	trap_option_list
%type <Integer>		unpeer_keyword
%type <Set_var>		variable_assign

/* simulation */
%type <Attr_val>	sim_act_stmt
%type <Attr_val_fifo>	sim_act_stmt_list
%type <Integer>		sim_act_keyword
%type <Sim_script>	sim_act
%type <Sim_script>	sim_act_list
%type <Attr_val>	sim_init_statement
%type <Attr_val_fifo>	sim_init_statement_list
%type <Integer>		sim_init_keyword
%type <Sim_server>	sim_server
%type <Sim_server_fifo>	sim_server_list
%type <Address_node>	sim_server_name
%type <Double>		sim_server_offset

%destructor { std::free($$); } <String>
%destructor { destroy_string_fifo($$); } <String_fifo>
%destructor { destroy_attr_val($$); } <Attr_val>
%destructor { destroy_attr_val_fifo($$); } <Attr_val_fifo>
%destructor { destroy_int_fifo($$); } <Int_fifo>
%destructor { destroy_address_node($$); } <Address_node>
%destructor { destroy_address_fifo($$); } <Address_fifo>
%destructor {
	if ($$ != NULL) {
		std::free($$->var);
		std::free($$->val);
		std::free($$);
	}
} <Set_var>
%destructor { std::free($$); } <Sim_server_fifo>

%%

configuration
	:	command_list
	;

command_list
	:	%empty
	|	command_list command T_EOC
	|	command_list error T_EOC
		{
			/* a simulate block the error cut short ends here: what
			   follows is read in the file's own style again */
			old_config_style = 1;
			config_input_file *ip = ip_file;
			msyslog(LOG_ERR, "syntax error in %s line %d, column %d",
				ip != NULL ? ip->fname.c_str() : "",
				ip != NULL ? ip->err_line_no : 0,
				ip != NULL ? ip->err_col_no : 0);
		}
	;

command
	:	%empty
	|	server_command
	|	unpeer_command
	|	other_mode_command
	|	authentication_command
	|	monitoring_command
	|	access_control_command
	|	orphan_mode_command
	|	fudge_command
	|	rlimit_command
	|	system_option_command
	|	tinker_command
	|	miscellaneous_command
	|	simulate_command
	;

/* Associations */

server_command
	:	client_type address option_list
		{
			peer_node *my_node = create_peer_node($1, $2, $3);
			if (my_node != NULL)
				cfgt.peers = append_gen_fifo(cfgt.peers, my_node);
		}
	;

client_type
	:	T_Server
	|	T_Pool
	|	T_Peer
	|	T_Broadcast
	|	T_Manycastclient
	;

address
	:	ip_address
	|	address_fam T_String
			{ $$ = create_address_node($2, $1); }
	;

ip_address
	:	T_String
			{ $$ = create_address_node($1, AF_UNSPEC); }
	;

address_fam
	:	T_Ipv4_flag
			{ $$ = AF_INET; }
	|	T_Ipv6_flag
			{ $$ = AF_INET6; }
	;

option_list
	:	%empty
			{ $$ = NULL; }
	|	option_list option
			{ $$ = append_gen_fifo($1, $2); }
	;

option
	:	option_flag
	|	option_int
	|	option_string
	;

option_flag
	:	option_flag_keyword
			{ $$ = create_attr_ival(T_Flag, $1); }
	;

option_flag_keyword
	:	T_Autokey
	|	T_Burst
	|	T_Iburst
	|	T_Noselect
	|	T_Preempt
	|	T_Prefer
	|	T_True
	|	T_Xleave
	;

option_int
	:	option_int_keyword T_Integer
			{ $$ = create_attr_ival($1, $2); }
	|	option_int_keyword T_U_int
			{ $$ = create_attr_uval($1, $2); }
	;

option_int_keyword
	:	T_Key
	|	T_Minpoll
	|	T_Maxpoll
	|	T_Ttl
	|	T_Mode
	|	T_Version
	;

option_string
	:	T_Ident T_String
			{ $$ = create_attr_sval($1, $2); }
	;

/* Removing associations */

unpeer_command
	:	unpeer_keyword address
		{
			unpeer_node *my_node = create_unpeer_node($2);
			if (my_node != NULL)
				cfgt.unpeers = append_gen_fifo(cfgt.unpeers, my_node);
		}
	;

unpeer_keyword
	:	T_Unconfig
	|	T_Unpeer
	;

/* Other modes */

other_mode_command
	:	T_Broadcastclient
			{ cfgt.broadcastclient = 1; }
	|	T_Manycastserver address_list
			{ cfgt.manycastserver = concat_gen_fifos(cfgt.manycastserver, $2); }
	|	T_Multicastclient address_list
			{ cfgt.multicastclient = concat_gen_fifos(cfgt.multicastclient, $2); }
	;

/* Authentication */

authentication_command
	:	T_Automax T_Integer
			{
				attr_val *atrv = create_attr_ival($1, $2);
				cfgt.vars = append_gen_fifo(cfgt.vars, atrv);
			}
	|	T_ControlKey T_Integer
			{ cfgt.auth.control_key = $2; }
	|	T_Crypto crypto_command_list
		{
			bool refused = false;
			if ($2 != NULL)
				for (attr_val *av = $2->phead; av != NULL; av = av->link)
					if (av->attr == CRYPTO_REFUSED)
						refused = true;
			if (refused) {
				destroy_attr_val_fifo($2);
			} else {
				cfgt.auth.crypto_count++;
				cfgt.auth.crypto_opts = concat_gen_fifos(cfgt.auth.crypto_opts, $2);
			}
		}
	|	T_Keys T_String
		{
			if (refused_remotely($1, "%s remote config ignored"))
				std::free($2);
			else
				set_string(&cfgt.auth.keys, $2);
		}
	|	T_Keysdir T_String
		{
			if (refused_remotely($1, "%s remote config ignored"))
				std::free($2);
			else
				set_string(&cfgt.auth.keysdir, $2);
		}
	|	T_Requestkey T_Integer
			{ cfgt.auth.request_key = $2; }
	|	T_Revoke T_Integer
			{ cfgt.auth.revoke = $2; }
	|	T_Trustedkey integer_list_range
		{
			destroy_attr_val_fifo(cfgt.auth.trusted_keys);
			cfgt.auth.trusted_keys = $2;
		}
	|	T_NtpSignDsocket T_String
			{ set_string(&cfgt.auth.signd_socket, $2); }
	;

crypto_command_list
	:	%empty
			{ $$ = NULL; }
	|	crypto_command_list crypto_command
		{
			if ($2 != NULL)
				$$ = append_gen_fifo($1, $2);
			else
				$$ = $1;
		}
	;

crypto_command
	:	crypto_str_keyword T_String
		{
			if (($1 == T_Host || $1 == T_Ident || $1 == T_Randfile) &&
			    refused_remotely($1, "crypto %s remote config ignored")) {
				std::free($2);
				$$ = create_attr_ival(CRYPTO_REFUSED, 0);
			} else {
				$$ = create_attr_sval($1, $2);
			}
		}
	|	T_Revoke T_Integer
		{
			$$ = NULL;
			cfgt.auth.revoke = $2;
			msyslog(LOG_WARNING,
				"'crypto revoke %d' is deprecated, "
				"please use 'revoke %d' instead.",
				cfgt.auth.revoke, cfgt.auth.revoke);
		}
	;

crypto_str_keyword
	:	T_Host
	|	T_Ident
	|	T_Pw
	|	T_Randfile
	|	T_Digest
	;

/* Orphan mode and selection */

orphan_mode_command
	:	T_Tos tos_option_list
			{ cfgt.tos_opts = concat_gen_fifos(cfgt.tos_opts, $2); }
	;

tos_option_list
	:	tos_option_list tos_option
			{ $$ = append_gen_fifo($1, $2); }
	|	tos_option
			{ $$ = append_gen_fifo((attr_val_fifo *)NULL, $1); }
	;

tos_option
	:	tos_option_int_keyword T_Integer
			{ $$ = create_attr_dval($1, (double)$2); }
	|	tos_option_dbl_keyword number
			{ $$ = create_attr_dval($1, $2); }
	|	T_Cohort boolean
			{ $$ = create_attr_dval($1, (double)$2); }
	;

tos_option_int_keyword
	:	T_Ceiling
	|	T_Floor
	|	T_Orphan
	|	T_Orphanwait
	|	T_Minsane
	|	T_Beacon
	;

tos_option_dbl_keyword
	:	T_Mindist
	|	T_Maxdist
	|	T_Minclock
	|	T_Maxclock
	;

/* Monitoring */

monitoring_command
	:	T_Statistics stats_list
			{ cfgt.stats_list = concat_gen_fifos(cfgt.stats_list, $2); }
	|	T_Statsdir T_String
		{
			if (input_from_file) {
				set_string(&cfgt.stats_dir, $2);
			} else {
				std::free($2);
				yyerror("statsdir remote configuration ignored");
			}
		}
	|	T_Filegen stat filegen_option_list
		{
			filegen_node *fgn = create_filegen_node($2, $3);
			cfgt.filegen_opts = append_gen_fifo(cfgt.filegen_opts, fgn);
		}
	;

stats_list
	:	stats_list stat
			{ $$ = append_gen_fifo($1, create_int_node($2)); }
	|	stat
			{ $$ = append_gen_fifo((int_fifo *)NULL, create_int_node($1)); }
	;

stat
	:	T_Clockstats
	|	T_Cryptostats
	|	T_Loopstats
	|	T_Peerstats
	|	T_Rawstats
	|	T_Sysstats
	|	T_Timingstats
	|	T_Protostats
	;

filegen_option_list
	:	%empty
			{ $$ = NULL; }
	|	filegen_option_list filegen_option
		{
			if ($2 != NULL)
				$$ = append_gen_fifo($1, $2);
			else
				$$ = $1;
		}
	;

filegen_option
	:	T_File T_String
		{
			if (input_from_file) {
				$$ = create_attr_sval($1, $2);
			} else {
				$$ = NULL;
				std::free($2);
				yyerror("filegen file remote config ignored");
			}
		}
	|	T_Type filegen_type
		{
			if (input_from_file) {
				$$ = create_attr_ival($1, $2);
			} else {
				$$ = NULL;
				yyerror("filegen type remote config ignored");
			}
		}
	|	link_nolink
		{
			if (input_from_file) {
				$$ = create_attr_ival(T_Flag, $1);
			} else {
				$$ = NULL;
				refused_remotely($1, "filegen %s remote config ignored");
			}
		}
	|	enable_disable
			{ $$ = create_attr_ival(T_Flag, $1); }
	;

link_nolink
	:	T_Link
	|	T_Nolink
	;

enable_disable
	:	T_Enable
	|	T_Disable
	;

filegen_type
	:	T_None
	|	T_Pid
	|	T_Day
	|	T_Week
	|	T_Month
	|	T_Year
	|	T_Age
	;

/* Access control */

access_control_command
	:	T_Discard discard_option_list
			{ cfgt.discard_opts = concat_gen_fifos(cfgt.discard_opts, $2); }
	|	T_Mru mru_option_list
			{ cfgt.mru_opts = concat_gen_fifos(cfgt.mru_opts, $2); }
	|	T_Restrict address ac_flag_list
		{
			restrict_node *rn = create_restrict_node($2, NULL, $3, lex_lexeme_line());
			cfgt.restrict_opts = append_gen_fifo(cfgt.restrict_opts, rn);
		}
	|	T_Restrict ip_address T_Mask ip_address ac_flag_list
		{
			restrict_node *rn = create_restrict_node($2, $4, $5, lex_lexeme_line());
			cfgt.restrict_opts = append_gen_fifo(cfgt.restrict_opts, rn);
		}
	|	T_Restrict T_Default ac_flag_list
		{
			restrict_node *rn = create_restrict_node(NULL, NULL, $3, lex_lexeme_line());
			cfgt.restrict_opts = append_gen_fifo(cfgt.restrict_opts, rn);
		}
	|	T_Restrict T_Ipv4_flag T_Default ac_flag_list
		{
			restrict_node *rn = create_restrict_node(
				create_address_node(estrdup("0.0.0.0"), AF_INET),
				create_address_node(estrdup("0.0.0.0"), AF_INET),
				$4, lex_lexeme_line());
			cfgt.restrict_opts = append_gen_fifo(cfgt.restrict_opts, rn);
		}
	|	T_Restrict T_Ipv6_flag T_Default ac_flag_list
		{
			restrict_node *rn = create_restrict_node(
				create_address_node(estrdup("::"), AF_INET6),
				create_address_node(estrdup("::"), AF_INET6),
				$4, lex_lexeme_line());
			cfgt.restrict_opts = append_gen_fifo(cfgt.restrict_opts, rn);
		}
	|	T_Restrict T_Source ac_flag_list
		{
			int_fifo *flags = append_gen_fifo($3, create_int_node($2));
			restrict_node *rn = create_restrict_node(NULL, NULL, flags, lex_lexeme_line());
			cfgt.restrict_opts = append_gen_fifo(cfgt.restrict_opts, rn);
		}
	;

ac_flag_list
	:	%empty
			{ $$ = NULL; }
	|	ac_flag_list access_control_flag
			{ $$ = append_gen_fifo($1, create_int_node($2)); }
	;

access_control_flag
	:	T_Flake
	|	T_Ignore
	|	T_Kod
	|	T_Mssntp
	|	T_Limited
	|	T_Lowpriotrap
	|	T_Nomodify
	|	T_Nomrulist
	|	T_Nopeer
	|	T_Noquery
	|	T_Noserve
	|	T_Notrap
	|	T_Notrust
	|	T_Ntpport
	|	T_Version
	;

discard_option_list
	:	discard_option_list discard_option
			{ $$ = append_gen_fifo($1, $2); }
	|	discard_option
			{ $$ = append_gen_fifo((attr_val_fifo *)NULL, $1); }
	;

discard_option
	:	discard_option_keyword T_Integer
			{ $$ = create_attr_ival($1, $2); }
	;

discard_option_keyword
	:	T_Average
	|	T_Minimum
	|	T_Monitor
	;

mru_option_list
	:	mru_option_list mru_option
			{ $$ = append_gen_fifo($1, $2); }
	|	mru_option
			{ $$ = append_gen_fifo((attr_val_fifo *)NULL, $1); }
	;

mru_option
	:	mru_option_keyword T_Integer
			{ $$ = create_attr_ival($1, $2); }
	;

mru_option_keyword
	:	T_Incalloc
	|	T_Incmem
	|	T_Initalloc
	|	T_Initmem
	|	T_Maxage
	|	T_Maxdepth
	|	T_Maxmem
	|	T_Mindepth
	;

/* Reference clocks */

fudge_command
	:	T_Fudge address fudge_factor_list
		{
			addr_opts_node *aon = create_addr_opts_node($2, $3);
			cfgt.fudge = append_gen_fifo(cfgt.fudge, aon);
		}
	;

fudge_factor_list
	:	fudge_factor_list fudge_factor
			{ $$ = append_gen_fifo($1, $2); }
	|	fudge_factor
			{ $$ = append_gen_fifo((attr_val_fifo *)NULL, $1); }
	;

fudge_factor
	:	fudge_factor_dbl_keyword number
			{ $$ = create_attr_dval($1, $2); }
	|	fudge_factor_bool_keyword boolean
			{ $$ = create_attr_ival($1, $2); }
	|	T_Stratum T_Integer
			{ $$ = create_attr_ival($1, $2); }
	|	fudge_factor_string_keyword T_String
			{ $$ = create_attr_sval($1, $2); }
	;

fudge_factor_dbl_keyword
	:	T_Time1
	|	T_Time2
	;

fudge_factor_bool_keyword
	:	T_Flag1
	|	T_Flag2
	|	T_Flag3
	|	T_Flag4
	;

fudge_factor_string_keyword
	:	T_Refid
	|	T_Abbrev
	;

/* System limits */

rlimit_command
	:	T_Rlimit rlimit_option_list
			{ cfgt.rlimit = concat_gen_fifos(cfgt.rlimit, $2); }
	;

rlimit_option_list
	:	rlimit_option_list rlimit_option
			{ $$ = append_gen_fifo($1, $2); }
	|	rlimit_option
			{ $$ = append_gen_fifo((attr_val_fifo *)NULL, $1); }
	;

rlimit_option
	:	rlimit_option_keyword T_Integer
			{ $$ = create_attr_ival($1, $2); }
	;

rlimit_option_keyword
	:	T_Memlock
	|	T_Stacksize
	|	T_Filenum
	;

/* System options */

system_option_command
	:	T_Enable system_option_list
			{ cfgt.enable_opts = concat_gen_fifos(cfgt.enable_opts, $2); }
	|	T_Disable system_option_list
			{ cfgt.disable_opts = concat_gen_fifos(cfgt.disable_opts, $2); }
	;

system_option_list
	:	system_option_list system_option
		{
			if ($2 != NULL)
				$$ = append_gen_fifo($1, $2);
			else
				$$ = $1;
		}
	|	system_option
		{
			if ($1 != NULL)
				$$ = append_gen_fifo((attr_val_fifo *)NULL, $1);
			else
				$$ = NULL;
		}
	;

system_option
	:	system_option_flag_keyword
			{ $$ = create_attr_ival(T_Flag, $1); }
	|	system_option_local_flag_keyword
		{
			if (refused_remotely($1, "enable/disable %s remote configuration ignored"))
				$$ = NULL;
			else
				$$ = create_attr_ival(T_Flag, $1);
		}
	;

system_option_flag_keyword
	:	T_Auth
	|	T_Bclient
	|	T_Calibrate
	|	T_Kernel
	|	T_Monitor
	|	T_Ntp
	;

system_option_local_flag_keyword
	:	T_Mode7
	|	T_Stats
	;

/* Clock discipline */

tinker_command
	:	T_Tinker tinker_option_list
			{ cfgt.tinker = concat_gen_fifos(cfgt.tinker, $2); }
	;

tinker_option_list
	:	tinker_option_list tinker_option
			{ $$ = append_gen_fifo($1, $2); }
	|	tinker_option
			{ $$ = append_gen_fifo((attr_val_fifo *)NULL, $1); }
	;

tinker_option
	:	tinker_option_keyword number
			{ $$ = create_attr_dval($1, $2); }
	;

tinker_option_keyword
	:	T_Allan
	|	T_Dispersion
	|	T_Freq
	|	T_Huffpuff
	|	T_Panic
	|	T_Step
	|	T_Stepout
	|	T_Tick
	;

/* Miscellaneous */

miscellaneous_command
	:	interface_command
	|	reset_command
	|	misc_cmd_dbl_keyword number
		{
			attr_val *av = create_attr_dval($1, $2);
			cfgt.vars = append_gen_fifo(cfgt.vars, av);
		}
	|	misc_cmd_str_keyword T_String
		{
			attr_val *av = create_attr_sval($1, $2);
			cfgt.vars = append_gen_fifo(cfgt.vars, av);
		}
	|	misc_cmd_str_lcl_keyword T_String
		{
			if (refused_remotely($1, "%s remote config ignored")) {
				std::free($2);
			} else {
				attr_val *av = create_attr_sval($1, $2);
				cfgt.vars = append_gen_fifo(cfgt.vars, av);
			}
		}
	|	T_Includefile T_String command
			{ lex_include_file($2); }
	|	T_End
			{ lex_end_input(); }
	|	T_Driftfile drift_parm
	|	T_Logconfig log_config_list
			{ cfgt.logconfig = concat_gen_fifos(cfgt.logconfig, $2); }
	|	T_Phone string_list
		{
			if (refused_remotely($1, "%s remote config ignored"))
				destroy_string_fifo($2);
			else
				cfgt.phone = concat_gen_fifos(cfgt.phone, $2);
		}
	|	T_Setvar variable_assign
		{
			/* a name that is empty or blank once cut at "=" names
			   nothing (and no saved text could write it back) */
			if ($2->var[std::strspn($2->var, " \t\n\v\f\r")] == '\0') {
				yyerror("setvar: variable name missing");
				destroy_setvar_fifo(append_gen_fifo((setvar_fifo *)NULL, $2));
			} else {
				cfgt.setvar = append_gen_fifo(cfgt.setvar, $2);
			}
		}
	|	T_Trap ip_address trap_option_list
		{
			addr_opts_node *aon = create_addr_opts_node($2, $3);
			cfgt.trap = append_gen_fifo(cfgt.trap, aon);
		}
	|	T_Ttl integer_list
			{ cfgt.ttl = concat_gen_fifos(cfgt.ttl, $2); }
	;

misc_cmd_dbl_keyword
	:	T_Broadcastdelay
	|	T_Nonvolatile
	|	T_Tick
	;

misc_cmd_str_keyword
	:	T_Ident
	;

misc_cmd_str_lcl_keyword
	:	T_Leapfile
	|	T_Pidfile
	|	T_Logfile
	|	T_Saveconfigdir
	;

drift_parm
	:	T_String
		{
			if (refused_remotely(T_Driftfile, "%s remote config ignored")) {
				std::free($1);
			} else {
				attr_val *av = create_attr_sval(T_Driftfile, $1);
				cfgt.vars = append_gen_fifo(cfgt.vars, av);
			}
		}
	|	T_String T_Double
		{
			if (refused_remotely(T_Driftfile, "%s remote config ignored")) {
				std::free($1);
			} else {
				attr_val *av = create_attr_sval(T_Driftfile, $1);
				cfgt.vars = append_gen_fifo(cfgt.vars, av);
				av = create_attr_dval(T_WanderThreshold, $2);
				cfgt.vars = append_gen_fifo(cfgt.vars, av);
			}
		}
	|	%empty
		{
			if (!refused_remotely(T_Driftfile, "%s remote config ignored")) {
				attr_val *av = create_attr_sval(T_Driftfile, NULL);
				cfgt.vars = append_gen_fifo(cfgt.vars, av);
			}
		}
	;

variable_assign
	:	T_String '=' T_String t_default_or_zero
			{ $$ = create_setvar_node($1, $3, $4); }
	;

t_default_or_zero
	:	T_Default
	|	%empty
			{ $$ = 0; }
	;

trap_option_list
	:	%empty
			{ $$ = NULL; }
	|	trap_option_list trap_option
			{ $$ = append_gen_fifo($1, $2); }
	;

trap_option
	:	T_Port T_Integer
			{ $$ = create_attr_ival($1, $2); }
	|	T_Interface ip_address
		{
			$$ = create_attr_sval($1, estrdup($2->address));
			destroy_address_node($2);
		}
	;

log_config_list
	:	log_config_list log_config_command
			{ $$ = append_gen_fifo($1, $2); }
	|	log_config_command
			{ $$ = append_gen_fifo((attr_val_fifo *)NULL, $1); }
	;

log_config_command
	:	T_String
		{
			char prefix = $1[0];
			if (prefix == '+' || prefix == '-' || prefix == '=') {
				$$ = create_attr_sval(prefix, estrdup(&$1[1]));
				std::free($1);
			} else {
				$$ = create_attr_sval('=', $1);
			}
		}
	;

interface_command
	:	interface_nic nic_rule_action nic_rule_class
		{
			nic_rule_node *nrn = create_nic_rule_node($3, NULL, $2);
			cfgt.nic_rules = append_gen_fifo(cfgt.nic_rules, nrn);
		}
	|	interface_nic nic_rule_action T_String
		{
			nic_rule_node *nrn = create_nic_rule_node(0, $3, $2);
			cfgt.nic_rules = append_gen_fifo(cfgt.nic_rules, nrn);
		}
	;

interface_nic
	:	T_Interface
	|	T_Nic
	;

nic_rule_class
	:	T_All
	|	T_Ipv4
	|	T_Ipv6
	|	T_Wildcard
	;

nic_rule_action
	:	T_Listen
	|	T_Ignore
	|	T_Drop
	;

reset_command
	:	T_Reset counter_set_list
			{ cfgt.reset_counters = concat_gen_fifos(cfgt.reset_counters, $2); }
	;

counter_set_list
	:	counter_set_list counter_set_keyword
			{ $$ = append_gen_fifo($1, create_int_node($2)); }
	|	counter_set_keyword
			{ $$ = append_gen_fifo((int_fifo *)NULL, create_int_node($1)); }
	;

counter_set_keyword
	:	T_Allpeers
	|	T_Auth
	|	T_Ctl
	|	T_Io
	|	T_Mem
	|	T_Sys
	|	T_Timer
	;

/* Values */

integer_list
	:	integer_list T_Integer
			{ $$ = append_gen_fifo($1, create_int_node($2)); }
	|	T_Integer
			{ $$ = append_gen_fifo((int_fifo *)NULL, create_int_node($1)); }
	;

integer_list_range
	:	integer_list_range integer_list_range_elt
			{ $$ = append_gen_fifo($1, $2); }
	|	integer_list_range_elt
			{ $$ = append_gen_fifo((attr_val_fifo *)NULL, $1); }
	;

integer_list_range_elt
	:	T_Integer
			{ $$ = create_attr_ival('i', $1); }
	|	integer_range
	;

integer_range
	:	'(' T_Integer T_Ellipsis T_Integer ')'
			{ $$ = create_attr_rangeval('-', $2, $4); }
	;

string_list
	:	string_list T_String
			{ $$ = append_gen_fifo($1, create_string_node($2)); }
	|	T_String
			{ $$ = append_gen_fifo((string_fifo *)NULL, create_string_node($1)); }
	;

address_list
	:	address_list address
			{ $$ = append_gen_fifo($1, $2); }
	|	address
			{ $$ = append_gen_fifo((address_fifo *)NULL, $1); }
	;

boolean
	:	T_Integer
		{
			if ($1 != 0 && $1 != 1) {
				yyerror("Integer value is not boolean (0 or 1). Assuming 1");
				$$ = 1;
			} else {
				$$ = $1;
			}
		}
	|	T_True
			{ $$ = 1; }
	|	T_False
			{ $$ = 0; }
	;

number
	:	T_Integer
			{ $$ = (double)$1; }
	|	T_Double
	;

/* Simulation: parsed and recorded, never applied. */

simulate_command
	:	sim_conf_start '{' sim_init_statement_list sim_server_list '}'
		{
			sim_node *sn = create_sim_node($3, $4);
			cfgt.sim_details = append_gen_fifo(cfgt.sim_details, sn);
			old_config_style = 1;
		}
	;

sim_conf_start
	:	T_Simulate
			{ old_config_style = 0; }
	;

sim_init_statement_list
	:	sim_init_statement_list sim_init_statement
			{ $$ = append_gen_fifo($1, $2); }
	|	sim_init_statement
			{ $$ = append_gen_fifo((attr_val_fifo *)NULL, $1); }
	;

sim_init_statement
	:	sim_init_keyword '=' number T_EOC
			{ $$ = create_attr_dval($1, $3); }
	;

sim_init_keyword
	:	T_Beep_Delay
	|	T_Sim_Duration
	;

sim_server_list
	:	sim_server_list sim_server
			{ $$ = append_gen_fifo($1, $2); }
	|	sim_server
			{ $$ = append_gen_fifo((sim_server_fifo *)NULL, $1); }
	;

sim_server
	:	sim_server_name '{' sim_server_offset sim_act_list '}'
			{ $$ = create_sim_server($1, $3, $4); }
	;

sim_server_offset
	:	T_Server_Offset '=' number T_EOC
			{ $$ = $3; }
	;

sim_server_name
	:	T_Server '=' address
			{ $$ = $3; }
	;

sim_act_list
	:	sim_act_list sim_act
			{ $$ = NULL; }
	|	sim_act
			{ $$ = NULL; }
	;

sim_act
	:	T_Duration '=' number '{' sim_act_stmt_list '}'
			{ $$ = create_sim_script_info($3, $5); }
	;

sim_act_stmt_list
	:	sim_act_stmt_list sim_act_stmt
			{ $$ = append_gen_fifo($1, $2); }
	|	sim_act_stmt
			{ $$ = append_gen_fifo((attr_val_fifo *)NULL, $1); }
	;

sim_act_stmt
	:	sim_act_keyword '=' number T_EOC
			{ $$ = create_attr_dval($1, $3); }
	;

sim_act_keyword
	:	T_Freq_Offset
	|	T_Wander
	|	T_Jitter
	|	T_Prop_Delay
	|	T_Proc_Delay
	;

%%

/* The symbol-table numbers of the terminals follow the token codes; the
 * character tokens come last, in the order = ( ) { }. */
static_assert(YYSYMBOL_T_Abbrev == 3, "first keyword symbol");
static_assert(YYSYMBOL_T_Proc_Delay == 188, "last keyword symbol");
static_assert(YYNTOKENS == 194, "194 terminals");

/* A terminal's name as the syntax messages show it. */
static const char *symbol_kind_name(yysymbol_kind_t kind)
{
	if (kind == YYSYMBOL_YYEOF)
		return token_name(0);
	if (kind == YYSYMBOL_YYerror)
		return "error";
	if (kind >= YYSYMBOL_T_Abbrev && kind <= YYSYMBOL_T_Proc_Delay)
		return token_name(kind - YYSYMBOL_T_Abbrev + T_Abbrev);
	for (const char *c = "=(){}"; *c != '\0'; c++) {
		int code = (unsigned char)*c;
		if (YYTRANSLATE(code) == kind)
			return token_name(code);
	}
	return "$undefined";
}

/* "syntax error, unexpected X", with ", expecting A or B ..." when at most
 * four tokens would have fitted. */
static int yyreport_syntax_error(const yypcontext_t *ctx)
{
	enum { ARGS_MAX = 4 };
	yysymbol_kind_t expected[ARGS_MAX];
	std::string msg = "syntax error, unexpected ";
	msg += symbol_kind_name(yypcontext_token(ctx));
	int n = yypcontext_expected_tokens(ctx, expected, ARGS_MAX);
	if (n < 0)
		return n;
	for (int i = 0; i < n; i++) {
		msg += i == 0 ? ", expecting " : " or ";
		msg += symbol_kind_name(expected[i]);
	}
	yyerror(msg.c_str());
	return 0;
}

void yyerror(const char *msg)
{
	config_input_file *ip = ip_file;
	int line = 0, col = 0;
	if (ip != NULL) {
		ip->err_line_no = ip->prev_token_line_no;
		ip->err_col_no = ip->prev_token_col_no;
		line = ip->err_line_no;
		col = ip->err_col_no;
	}
	msyslog(LOG_ERR, "line %d column %d %s", line, col, msg);
	if (!input_from_file)
		remote_config_append_error(col, msg);
}

#undef yyparse
int yyparse(void);

int yyparse(void)
{
	lex_parse_start();
	int rc = config_parse_tokens();
	lex_parse_end();
	return rc;
}
